import QtQuick
import QtQuick.Window
import Corvane.Settings

// The settings window: at least 780 x 560, ideally 960 x 640, titled
// after the selected tab.
Window {
    id: window
    objectName: "settings-window"
    title: content.title
    minimumWidth: 780
    minimumHeight: 560
    width: 960
    height: 640
    color: content.color

    function navigate(tab) { content.navigate(tab) }
    // Closing only hides the window: shown again, its pages start afresh.
    onVisibleChanged: if (!visible) content.rebuildSelectedTab()

    SettingsView {
        id: content
        anchors.fill: parent
    }
}
