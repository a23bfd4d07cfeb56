import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Window

// The main window's first column: the brand with the live status line,
// the six sections with their badges, and the Settings button with the
// version line (which is also the update notice).
Item {
    id: sidebar
    objectName: "corvane-primary-navigation"
    property var model
    property string selectedSection
    signal selected(string section)

    readonly property string connectionState: model && model.state ? model.state : "disconnected"
    readonly property bool switchingEngine: !!(model && model.isSwitchingNetworkEngine)
    readonly property int proxyCount: model && model.proxyCount ? model.proxyCount : 0
    readonly property int ruleCount: model && model.ruleCount ? model.ruleCount : 0
    readonly property int connectionCount: model && model.connectionCount ? model.connectionCount : 0
    readonly property string updateVersion: model && model.availableUpdateVersion ? model.availableUpdateVersion : ""
    readonly property string versionText: "v" + (model && model.applicationVersion ? model.applicationVersion : "1.0.1")

    Accessible.name: WindowText.get("Primary navigation")

    function badgeCount(section) {
        if (section === "proxies")
            return proxyCount
        if (section === "rules")
            return ruleCount
        if (section === "connections")
            return connectionCount
        return 0
    }

    Column {
        id: column
        x: 4
        width: parent.width - 8
        spacing: 0

        Row {
            id: header
            objectName: "sidebar-header"
            leftPadding: 12
            topPadding: 12
            bottomPadding: 10
            spacing: 10
            CorvaneBrandTile {
                size: 28
                isActive: sidebar.connectionState === "connected"
                anchors.verticalCenter: parent.verticalCenter
            }
            Column {
                spacing: 2
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    text: "Corvane"
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.headline, Font.Bold)
                }
                Row {
                    spacing: 4
                    VeskStatusBeacon {
                        objectName: "sidebar-status-beacon"
                        size: 6
                        isConnected: sidebar.connectionState === "connected"
                        isConnecting: sidebar.connectionState === "connecting" || sidebar.connectionState === "recovering"
                                      || sidebar.switchingEngine
                        isFailed: sidebar.connectionState === "failed"
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        objectName: "sidebar-status-title"
                        text: sidebar.model && sidebar.model.statusBadgeTitle ? sidebar.model.statusBadgeTitle : ""
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.caption, Font.Medium)
                        elide: Text.ElideRight
                        width: Math.min(implicitWidth, column.width - 70)
                    }
                }
            }
        }
        Item {
            width: parent.width
            height: 5
            Rectangle { x: 12; width: parent.width - 24; height: 1; color: VeskPalette.separator }
        }
        Repeater {
            model: AppSections.order
            VeskPressableButton {
                id: row
                required property string modelData
                readonly property bool isSelected: sidebar.selectedSection === modelData
                objectName: "primary-navigation-" + modelData
                width: column.width
                height: 36
                text: AppSections.title(modelData)
                Accessible.name: text
                onClicked: sidebar.selected(modelData)
                background: Rectangle {
                    x: 4
                    width: parent.width - 8
                    radius: 6
                    color: row.isSelected ? VeskPalette.alpha(VeskPalette.accent, VeskPalette.dark ? 0.32 : 0.18)
                           : row.hovered ? VeskPalette.hoverFill : "transparent"
                }
                contentItem: Item {
                    VeskIconTile {
                        id: tile
                        x: 12
                        symbol: AppSections.symbol(row.modelData)
                        color: VeskPalette.signal(AppSections.colour(row.modelData))
                        size: 22
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        objectName: "primary-navigation-title-" + row.modelData
                        anchors.left: tile.right
                        anchors.leftMargin: 8
                        anchors.right: badge.left
                        anchors.rightMargin: 6
                        anchors.verticalCenter: parent.verticalCenter
                        text: row.text
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.body, Font.Medium)
                        elide: Text.ElideRight
                    }
                    VeskCountBadge {
                        id: badge
                        objectName: "primary-navigation-badge-" + row.modelData
                        visible: count > 0
                        count: sidebar.badgeCount(row.modelData)
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
        }
    }

    Column {
        id: footer
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 8
        x: 4
        width: parent.width - 8
        Rectangle { x: 12; width: parent.width - 24; height: 1; color: VeskPalette.separator }
        Item {
            id: footerRow
            width: parent.width
            readonly property bool wide: settingsButton.implicitWidth + versionButton.implicitWidth + 8 + 24 <= width
            height: (wide ? Math.max(settingsButton.height, versionButton.height)
                          : settingsButton.height + 4 + versionButton.height) + 8
            VeskPressableButton {
                id: settingsButton
                objectName: "sidebar-settings-button"
                x: 12
                y: 4
                text: WindowText.get("Settings")
                Accessible.name: text
                topPadding: 8
                bottomPadding: 8
                leftPadding: 6
                rightPadding: 6
                onClicked: WindowNavigation.requestSettings("")
                background: Rectangle {
                    radius: 6
                    color: settingsButton.hovered ? VeskPalette.alpha(VeskPalette.secondaryLabel, 0.12) : "transparent"
                }
                contentItem: Row {
                    spacing: 10
                    VeskIconTile { symbol: "gearshape.fill"; color: "#8e8e93"; size: 22 }
                    Text {
                        text: settingsButton.text
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.callout, Font.Medium)
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
            VeskPressableButton {
                id: versionButton
                objectName: "sidebar-version-button"
                x: footerRow.wide ? footerRow.width - 12 - width : 18
                y: footerRow.wide ? 4 + (settingsButton.height - height) / 2 : settingsButton.y + settingsButton.height + 4
                text: sidebar.versionText
                rightPadding: 8
                Accessible.name: sidebar.updateVersion.length > 0 ? WindowText.get("New version available. Click to update.")
                                                                 : text
                onClicked: if (sidebar.model && typeof sidebar.model.checkForUpdatesNow === "function")
                               sidebar.model.checkForUpdatesNow()
                contentItem: Row {
                    spacing: 4
                    Text {
                        objectName: "sidebar-version-text"
                        text: versionButton.text
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.subheadline, Font.Medium, true)
                    }
                    Rectangle {
                        objectName: "sidebar-update-dot"
                        visible: sidebar.updateVersion.length > 0
                        width: 6
                        height: 6
                        radius: 3
                        color: VeskPalette.accent
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
        }
    }
}
