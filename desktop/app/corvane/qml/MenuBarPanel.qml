import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

// The tray's panel: the connection at a glance and the way to the main
// window. It closes when it loses focus, as a menu would.
Window {
    id: panel
    objectName: "menu-bar-panel"
    property bool corvanePanel: true
    title: "Corvane"
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 320
    height: column.implicitHeight + 24
    color: tokens.dark ? "#2a2a2c" : "#fbfbfd"

    onActiveChanged: if (!active && visible) panel.hide()

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "menu-connection-status"
                text: shell.statusTitle
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: tokens.dark ? "#ebebf5" : "#1c1c1e"
                Layout.fillWidth: true
            }
            Switch {
                objectName: "menu-connection-toggle"
                checked: shell.isConnected
                enabled: shell.canToggleConnection
                onToggled: shell.toggleConnection()
            }
        }
        Rectangle {
            Layout.fillWidth: true
            height: 1
            color: tokens.colours.hoverFill
        }
        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "menu-open-main-window"
                text: qsTr("Open Corvane")
                onClicked: { panel.hide(); shell.showMainWindow() }
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "menu-quit"
                text: qsTr("Quit")
                onClicked: shell.quit()
            }
        }
    }
}
