pragma Singleton
import QtQuick
import Corvane.DesignCore

// The main window's fixed texts in the application's language. Bindings
// that call these read the language revision, so a language change
// shows at once.
QtObject {
    function get(key) {
        return VeskEnvironment.languageRevision >= 0 ? VeskEnvironment.localized(key) : key
    }
    function format(key, args) {
        return VeskEnvironment.languageRevision >= 0 ? VeskEnvironment.localizedFormat(key, args) : key
    }
}
