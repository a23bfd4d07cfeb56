pragma Singleton
import QtQuick
import Corvane.DesignCore

// The views' fixed texts in the application's language. A binding that
// calls these reads the language revision, so it is read again the moment
// the language changes, in every window that is open or merely hidden; a
// bare call of VeskEnvironment's lookup would keep its first answer.
QtObject {
    function get(key) {
        return VeskEnvironment.languageRevision >= 0 ? VeskEnvironment.localized(key) : key
    }
    // Looks the key up first, then fills its placeholders from `args`.
    function format(key, args) {
        return VeskEnvironment.languageRevision >= 0 ? VeskEnvironment.localizedFormat(key, args) : key
    }
    // A counted text ("%lld rules") in the form `n` takes in the language,
    // filled from `args`, or from `n` alone when there are none. The format
    // call picks the form by the text's first number; this one is for a
    // text counted by another ("Showing %lld of %lld items").
    // A size or amount shown to the user, the language's way.
    function number(value, decimals) {
        return VeskEnvironment.languageRevision >= 0 ? VeskEnvironment.localizedNumber(value, decimals) : String(value)
    }
    function count(key, n, args) {
        return VeskEnvironment.languageRevision >= 0 ? VeskEnvironment.localizedCount(key, n, args || []) : key
    }
    // A region's name ("JP") in the language.
    function regionName(code) {
        return VeskEnvironment.languageRevision >= 0 ? VeskEnvironment.regionName(code) : code
    }
}
