import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.Panel
import Corvane.DesignCore

// The bottom of the working panel: the update row while a newer version
// is known, the copy confirmation, and the row of "Open Corvane", the
// latency test of the main group and the "More" menu with the terminal
// proxy commands, the update check and Quit.
Column {
    id: footer
    property var panel
    property string groupName
    property bool isTesting: false
    property string copiedMessage
    signal copy(string text)

    readonly property var localProxy: PanelLogic.localProxyRows(panel.value("networkEngineMode", "transparent"),
                                                                panel.value("localProxySettings", {}),
                                                                panel.value("currentLANIP", ""))
    readonly property string updateVersion: panel.value("availableUpdateVersion", "")

    objectName: "menu-footer"
    width: parent ? parent.width : 348
    spacing: 8

    // The update row.
    T.Button {
        id: update
        objectName: "menu-update-available"
        visible: footer.updateVersion.length > 0
        width: footer.width
        height: 34
        text: VeskText.format("New version %@", [footer.updateVersion])
        T.ToolTip.text: VeskText.get("View and install the update")
        onClicked: footer.panel.act("checkForUpdates", [])
        background: Rectangle { radius: height / 2; color: VeskPalette.accent }
        contentItem: Item {
            Rectangle {
                id: pulseDot
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                width: 6
                height: 6
                radius: 3
                color: "white"
                SequentialAnimation on opacity {
                    running: update.visible && !VeskEnvironment.reduceMotion && !VeskEnvironment.stillEndlessAnimations
                    loops: Animation.Infinite
                    NumberAnimation { to: 0.6; duration: 1200; easing.type: Easing.InOutQuad }
                    NumberAnimation { to: 1; duration: 1200; easing.type: Easing.InOutQuad }
                }
            }
            Text {
                anchors.left: pulseDot.right
                anchors.leftMargin: 6
                anchors.verticalCenter: parent.verticalCenter
                text: update.text
                color: "white"
                font: VeskType.font(VeskType.callout, Font.DemiBold)
            }
            VeskSymbol {
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                name: "arrow.down.circle"
                color: "white"
                size: VeskType.symbolBox(VeskType.callout)
                width: size
                height: size
            }
        }
    }

    // The copy confirmation.
    Row {
        objectName: "menu-copied-message"
        visible: footer.copiedMessage.length > 0
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 4
        VeskSymbol {
            anchors.verticalCenter: parent.verticalCenter
            name: "checkmark"
            color: VeskPalette.readable(VeskPalette.green)
            size: VeskType.symbolBox(VeskType.callout)
            width: size
            height: size
        }
        Text {
            text: footer.copiedMessage
            color: VeskPalette.readable(VeskPalette.green)
            font: VeskType.font(VeskType.callout)
        }
    }

    Row {
        id: buttons
        width: footer.width
        spacing: 8
        readonly property real shared: (width - more.width - spacing * (latency.visible ? 2 : 1)) / (latency.visible ? 2 : 1)
        VeskGlassCapsuleButton {
            objectName: "menu-open-main-window"
            width: buttons.shared
            text: VeskText.get("Open Corvane")
            onClicked: footer.panel.act("openMainWindow", [""])
        }
        VeskGlassCapsuleButton {
            id: latency
            objectName: "menu-proxy-speedtest-button"
            visible: footer.groupName.length > 0
            width: buttons.shared
            enabled: !footer.isTesting
            text: VeskText.get(footer.isTesting ? "Testing" : "Test all")
            Accessible.name: text
            onClicked: footer.panel.act("testLatency", [footer.groupName])
            contentItem: Row {
                spacing: 4
                Item { width: (latency.availableWidth - latencyLabel.implicitWidth - 18) / 2; height: 1 }
                VeskSpinner { visible: footer.isTesting; anchors.verticalCenter: parent.verticalCenter; size: 14 }
                VeskSymbol {
                    visible: !footer.isTesting
                    anchors.verticalCenter: parent.verticalCenter
                    name: "bolt.fill"
                    color: VeskPalette.primaryText
                    size: 14
                    width: 14
                    height: 14
                }
                Text {
                    id: latencyLabel
                    objectName: "menu-proxy-speedtest-button-label"
                    anchors.verticalCenter: parent.verticalCenter
                    text: latency.text
                    font: latency.font
                    color: VeskPalette.primaryText
                }
            }
        }
        VeskGlassCapsuleButton {
            id: more
            objectName: "menu-more-button"
            width: 44
            Accessible.name: VeskText.get("More")
            onClicked: moreMenu.open()
            contentItem: Text {
                text: "•••"
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.caption, Font.Bold)
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }

            // A template popup has no size of its own: without the
            // implicit height the background was 0 px tall and the items
            // spilled over the buttons and out of the panel window. The
            // margins keep the whole menu inside the panel; focus lets
            // Escape (and Tab) reach it.
            T.Popup {
                id: moreMenu
                objectName: "menu-more-menu"
                y: -height - 6
                x: more.width - width
                width: 250
                implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
                margins: 6
                padding: 6
                focus: true
                closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
                background: Rectangle {
                    objectName: "menu-more-menu-background"
                    radius: 8
                    color: VeskPalette.controlBackground
                    border.width: 1
                    border.color: VeskPalette.separator
                }
                component MenuItemButton: T.Button {
                    id: item
                    property string symbol
                    width: parent ? parent.width : 238
                    height: 26
                    // Hovered, or reached with Tab.
                    readonly property bool lit: (hovered || visualFocus) && enabled
                    hoverEnabled: true
                    opacity: enabled ? 1 : 0.45
                    Keys.onReturnPressed: clicked()
                    background: Rectangle { radius: 4; color: item.lit ? VeskPalette.accent : "transparent" }
                    contentItem: Row {
                        spacing: 6
                        leftPadding: 6
                        VeskSymbol {
                            anchors.verticalCenter: parent.verticalCenter
                            name: item.symbol
                            color: item.lit ? "white" : VeskPalette.primaryText
                            size: 14
                            width: 14
                            height: 14
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: item.text
                            color: item.lit ? "white" : VeskPalette.primaryText
                            font: VeskType.font(VeskType.callout)
                        }
                    }
                }
                contentItem: Column {
                    spacing: 2
                    Text {
                        objectName: "menu-version-line"
                        leftPadding: 6
                        text: "Corvane " + footer.panel.value("currentVersionString", "")
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.callout)
                    }
                    Rectangle { width: parent.width; height: 1; color: VeskPalette.separator }
                    MenuItemButton {
                        objectName: "copy-terminal-proxy-button"
                        symbol: "terminal"
                        text: VeskText.get("Copy Proxy Command")
                        enabled: footer.localProxy.copyProxyCommandEnabled
                        onClicked: {
                            moreMenu.close()
                            footer.copy(PanelLogic.terminalProxyCommand(footer.panel.value("localProxySettings", {})))
                        }
                    }
                    Text {
                        objectName: "menu-proxy-command-hint"
                        visible: !footer.localProxy.copyProxyCommandEnabled
                        width: parent.width
                        leftPadding: 26
                        text: footer.localProxy.copyProxyCommandHint
                        color: VeskPalette.mutedText
                        font: VeskType.font(VeskType.caption)
                        wrapMode: Text.Wrap
                    }
                    MenuItemButton {
                        objectName: "clear-terminal-proxy-button"
                        symbol: "terminal"
                        text: VeskText.get("Copy Clear Command")
                        enabled: footer.localProxy.clearProxyCommandEnabled
                        onClicked: {
                            moreMenu.close()
                            footer.copy(PanelLogic.clearProxyCommand())
                        }
                    }
                    Rectangle { width: parent.width; height: 1; color: VeskPalette.separator }
                    MenuItemButton {
                        objectName: "menu-check-updates"
                        symbol: "arrow.triangle.2.circlepath"
                        text: VeskText.get("Check for Updates…")
                        enabled: footer.panel.value("canCheckForUpdates", false)
                        onClicked: {
                            moreMenu.close()
                            footer.panel.act("checkForUpdates", [])
                        }
                    }
                    Rectangle { width: parent.width; height: 1; color: VeskPalette.separator }
                    MenuItemButton {
                        objectName: "menu-quit"
                        symbol: "power"
                        text: VeskText.get("Quit")
                        onClicked: {
                            moreMenu.close()
                            footer.panel.act("quit", [])
                        }
                    }
                }
            }
        }
    }
}
