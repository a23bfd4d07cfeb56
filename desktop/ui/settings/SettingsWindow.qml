import QtQuick
import QtQuick.Window
import Corvane.Design
import Corvane.Settings

// The settings window: at least 780 x 560, ideally 960 x 640. Its title
// names the application and the window, then the selected tab, so the
// taskbar and the window switcher tell it from the main window.
Window {
    id: window
    objectName: "settings-window"
    // The application's shell (quit); absent in fixtures.
    property var appShell: typeof shell !== "undefined" ? shell : null
    title: VeskText.format("Corvane Settings — %@", [content.title])
    minimumWidth: 780
    minimumHeight: 560
    width: 960
    height: 640
    color: content.color

    function navigate(tab) { content.navigate(tab) }
    // Closing only hides the window: shown again, its pages start afresh.
    onVisibleChanged: if (!visible) content.rebuildSelectedTab()

    // Ctrl+Q quits from here as from the main window, also while one of
    // this window's sheets is open: a window shortcut yields to a modal
    // sheet, so this one is application-wide while this window is active.
    Shortcut {
        objectName: "settings-quit-shortcut"
        sequence: "Ctrl+Q"
        context: Qt.ApplicationShortcut
        enabled: window.active && !!window.appShell
        onActivated: window.appShell.quit()
    }

    SettingsView {
        id: content
        anchors.fill: parent
    }
}
