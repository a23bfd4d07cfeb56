import QtQuick
import QtQuick.Window
import Corvane.Panel

// The tray's popup window around the panel: frameless, above other
// windows, as large as the panel; it closes when it loses focus, as a menu
// would. The application places it by the tray icon's geometry.
Window {
    id: window
    objectName: "menu-bar-panel"
    property bool corvanePanel: true
    title: "Corvane"
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: content.width
    height: content.height
    color: "transparent"

    onActiveChanged: if (!active && visible) window.hide()

    MenuBarContent {
        id: content
    }
}
