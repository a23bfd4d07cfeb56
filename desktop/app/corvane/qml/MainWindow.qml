import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window

// The main window's frame: the connection and the shell's settings. The
// pages of the main window take its place as they are built.
ApplicationWindow {
    id: window
    objectName: "main-window"
    title: "Corvane"
    width: 960
    height: 680
    minimumWidth: 640
    minimumHeight: 420
    color: tokens.dark ? "#1e1e20" : "#f6f6f8"

    Shortcut {
        sequence: "Ctrl+Q"
        onActivated: shell.quit()
    }
    Shortcut {
        sequence: "Ctrl+K"
        enabled: shell.canToggleConnection
        onActivated: shell.toggleConnection()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 16

        Label {
            objectName: "main-connection-status"
            text: shell.statusTitle
            font.pixelSize: 22
            color: tokens.dark ? "#ebebf5" : "#1c1c1e"
        }
        Button {
            objectName: "main-connection-toggle"
            text: shell.primaryActionTitle
            enabled: shell.canToggleConnection
            onClicked: shell.toggleConnection()
        }
        GridLayout {
            columns: 2
            columnSpacing: 16
            rowSpacing: 10
            Label { text: qsTr("Application language"); color: tokens.dark ? "#ebebf5" : "#1c1c1e" }
            ComboBox {
                objectName: "settings-general-language-picker"
                model: [qsTr("Follow System"), qsTr("Simplified Chinese"), qsTr("English")]
                currentIndex: language.preference
                onActivated: index => language.preference = index
            }
            Label { text: qsTr("Application theme"); color: tokens.dark ? "#ebebf5" : "#1c1c1e" }
            ComboBox {
                objectName: "settings-general-theme-picker"
                model: [qsTr("Follow System"), qsTr("Light"), qsTr("Dark")]
                currentIndex: appearance.preference
                onActivated: index => appearance.preference = index
            }
            Label { text: qsTr("Launch at login"); color: tokens.dark ? "#ebebf5" : "#1c1c1e" }
            Switch {
                objectName: "settings-general-launch-at-login-toggle"
                checked: startup.isLaunchAtLoginEnabled
                onToggled: startup.isLaunchAtLoginEnabled = checked
            }
            Label { text: qsTr("Hide Dock icon"); color: tokens.dark ? "#ebebf5" : "#1c1c1e" }
            Switch {
                objectName: "settings-general-dock-icon-toggle"
                checked: dock.isDockIconHidden
                onToggled: dock.isDockIconHidden = checked
            }
        }
        Label {
            visible: startup.errorMessage.length > 0
            text: startup.errorMessage
            color: tokens.colours.accentOrange
        }
        Item { Layout.fillHeight: true }
        Button {
            objectName: "main-quit"
            text: qsTr("Quit Corvane")
            onClicked: shell.quit()
        }
    }
}
