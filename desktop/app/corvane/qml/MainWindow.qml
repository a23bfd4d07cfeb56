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
            Label { text: qsTr("Show real-time traffic in menu bar"); color: tokens.dark ? "#ebebf5" : "#1c1c1e" }
            Switch {
                objectName: "settings-general-menu-bar-traffic-toggle"
                checked: menuBarTraffic.isEnabled
                onToggled: menuBarTraffic.isEnabled = checked
            }
            Label { text: qsTr("Hide Dock icon"); color: tokens.dark ? "#ebebf5" : "#1c1c1e" }
            Switch {
                objectName: "settings-general-dock-icon-toggle"
                checked: dock.isDockIconHidden
                onToggled: dock.isDockIconHidden = checked
            }
        }
        Label { text: qsTr("Menu bar icon"); color: tokens.dark ? "#ebebf5" : "#1c1c1e" }
        // The tray symbol: one cell per choice, its connected form while
        // connected.
        Flow {
            objectName: "settings-general-menu-bar-icon-picker"
            Layout.fillWidth: true
            spacing: 6
            Repeater {
                model: language.revision, menuBarIcons.options()
                delegate: Rectangle {
                    required property var modelData
                    readonly property bool selected: menuBarIcons.currentIcon === modelData.rawValue
                    objectName: "menu-bar-icon-" + modelData.rawValue
                    width: 40
                    height: 38
                    radius: 6
                    color: selected ? tokens.colours.selectionFill
                                    : (cellArea.containsMouse ? tokens.colours.hoverFill : tokens.colours.subtleFill)
                    border.width: selected ? 1.5 : 0
                    border.color: tokens.colours.accentBlue
                    readonly property string symbolSource: shell.isConnected ? modelData.connectedSymbolSource
                                                                             : modelData.symbolSource
                    Image {
                        anchors.centerIn: parent
                        width: 22
                        height: 22
                        visible: parent.symbolSource.length > 0
                        sourceSize: Qt.size(44, 44)
                        source: parent.symbolSource
                    }
                    // A choice without a drawn symbol shows its initial.
                    Label {
                        anchors.centerIn: parent
                        visible: parent.symbolSource.length === 0
                        text: modelData.title.charAt(0)
                        color: tokens.dark ? "#ebebf5" : "#1c1c1e"
                    }
                    MouseArea {
                        id: cellArea
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: menuBarIcons.currentIcon = modelData.rawValue
                    }
                    ToolTip.visible: cellArea.containsMouse
                    ToolTip.text: modelData.title
                }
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
