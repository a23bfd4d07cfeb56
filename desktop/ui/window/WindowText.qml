pragma Singleton
import QtQuick
import Corvane.Design

// The main window's fixed texts in the application's language. Bindings
// that call these read the language revision, so a language change
// shows at once.
QtObject {
    function get(key) {
        return VeskText.get(key)
    }
    // A key that names its role ("Overview route section"): its text in
    // the language, or `english` where no table is loaded.
    function role(key, english) {
        const text = get(key)
        return text === key ? english : text
    }
    function format(key, args) {
        return VeskText.format(key, args)
    }
    function count(key, n, args) {
        return VeskText.count(key, n, args)
    }
}
