import QtQuick
import Corvane.Design
import Corvane.Panel
import Corvane.DesignCore

// The glass card of the connection controls: the main group's node
// selector with its inline list, the routing-mode and engine rows, and
// the LAN sharing row with its details while sharing is on.
Item {
    id: card
    property var model
    property var panel
    property bool showingNodes: false
    signal toggleNodes()

    readonly property var groups: panel.value("proxyGroups", [])
    readonly property int primaryIndex: PanelLogic.primaryGroupIndex(groups)
    readonly property var primaryGroup: primaryIndex >= 0 ? groups[primaryIndex] : null
    readonly property string groupName: primaryGroup ? primaryGroup.name : ""
    readonly property string member: primaryGroup ? (panel.value("proxySelections", {})[groupName] || "") : ""
    readonly property string leaf: member.length > 0 ? (panel.value("automaticGroupLeaves", {})[member] || "") : ""
    readonly property var groupLatencies: primaryGroup ? (panel.value("proxyLatencies", {})[groupName] || {}) : ({})
    readonly property string selectionMessage: primaryGroup ? (panel.value("proxySelectionMessages", {})[groupName] || "") : ""
    readonly property bool isTesting: primaryGroup !== null && panel.value("proxyLatencyRequests", []).indexOf(groupName) >= 0
    readonly property var lanSettings: panel.value("localProxySettings", {})
    readonly property string engine: panel.value("networkEngineMode", "transparent")
    readonly property var localProxy: PanelLogic.localProxyRows(engine, lanSettings, panel.value("currentLANIP", ""))

    objectName: "menu-connection-card"
    width: parent ? parent.width : 348
    implicitHeight: rows.implicitHeight
    height: implicitHeight
    Behavior on height {
        enabled: !VeskEnvironment.reduceMotion
        SpringAnimation { spring: 3.2; damping: 0.32; epsilon: 0.25 }
    }
    clip: true

    VeskGlassSurface { anchors.fill: parent; radius: 14 }

    Column {
        id: rows
        width: card.width

        // The node selector of the main group.
        VeskPressableButton {
            id: selector
            objectName: "menu-proxy-node-selector"
            visible: card.primaryGroup !== null
            width: rows.width
            height: 48
            readonly property var title: PanelLogic.selectorTitle(card.member, card.leaf)
            readonly property var badge: PanelLogic.latency(card.isTesting && card.groupLatencies[card.member] === undefined
                                                            ? "testing" : card.groupLatencies[card.member])
            Accessible.name: card.member.length > 0 ? card.member : VeskText.get("Select Node")
            onClicked: card.toggleNodes()
            contentItem: Item {
                VeskIconTile {
                    id: nodeTile
                    x: 12
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "globe"
                    color: VeskPalette.indigo
                    size: 26
                }
                VeskRegionCode {
                    id: region
                    anchors.left: nodeTile.right
                    anchors.leftMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    name: selector.title.regionName
                    // One row, nothing to line up with: a node without a
                    // region has its name right after the tile.
                    reservesSlot: false
                }
                Text {
                    id: nodeTitle
                    objectName: "menu-selected-node-title"
                    anchors.left: region.width > 0 ? region.right : nodeTile.right
                    anchors.leftMargin: region.width > 0 ? 6 : 8
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, selectorBadge.x - x - 8 - memberLine.implicitWidth)
                    text: selector.title.title
                    elide: Text.ElideMiddle
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.body, Font.Medium)
                }
                Text {
                    id: memberLine
                    objectName: "menu-selected-node-member"
                    visible: selector.title.memberLine.length > 0
                    anchors.left: nodeTitle.right
                    anchors.leftMargin: 4
                    anchors.baseline: nodeTitle.baseline
                    text: selector.title.memberLine
                    color: VeskPalette.mutedText
                    font: VeskType.font(VeskType.caption)
                }
                Text {
                    id: selectorBadge
                    objectName: "menu-selected-node-latency"
                    visible: card.member.length > 0
                    anchors.right: chevron.left
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: selector.badge.text
                    color: VeskPalette.readable(VeskPalette.signal(selector.badge.tone))
                    font: VeskType.font(VeskType.caption)
                }
                VeskDisclosureChevron {
                    id: chevron
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    isExpanded: card.showingNodes
                }
            }
        }
        // A refused switch says so while the list is closed, as the Proxies
        // page does (the list shows it itself when open).
        Item {
            objectName: "menu-selection-message-row"
            visible: card.primaryGroup !== null && !card.showingNodes && card.selectionMessage.length > 0
            width: rows.width
            height: visible ? selectionMessage.implicitHeight + 8 : 0
            VeskInlineMessage {
                id: selectionMessage
                objectName: "menu-selection-message"
                x: 12
                width: parent.width - 24
                kind: "failure"
                isCompact: true
                text: card.selectionMessage
            }
        }
        MenuNodeListInline {
            visible: card.primaryGroup !== null && card.showingNodes
            x: 8
            width: rows.width - 16
            bottomPadding: 8
            model: card.model
            group: card.groupName
            groupType: card.primaryGroup ? card.primaryGroup.type : "select"
            members: card.primaryGroup && card.primaryGroup.members ? card.primaryGroup.members : []
            currentMember: card.member
            latencies: card.groupLatencies
            verified: card.primaryGroup ? (card.panel.value("verifiedLatencies", {})[card.groupName] || {}) : ({})
            isTesting: card.isTesting
            unsupported: card.panel.value("unsupportedProxies", [])
            selectionRunning: card.panel.value("proxySelectionRequests", []).indexOf(card.groupName) >= 0
            selectionMode: (card.panel.value("proxySelectionModes", {})[card.groupName]) || "manual"
            message: card.selectionMessage
            onClose: card.toggleNodes()
            onSelectMember: member => card.panel.act("requestProxySelection", [card.groupName, member])
        }
        MenuDivider { visible: card.primaryGroup !== null }

        MenuSettingRow {
            objectName: "menu-routing-row"
            symbol: "arrow.triangle.branch"
            tileColor: VeskPalette.orange
            title: VeskText.get("Routing mode")
            helpTopic: "routingMode"
            VeskSegmentedPicker {
                objectName: "menu-routing-mode-picker"
                // Shows the model's state; the model answers a pick.
                holdsChoice: false
                width: 168
                fillsWidth: true
                controlSize: 1
                accessibilityLabel: VeskText.get("Routing mode")
                enabled: card.panel.value("canChangeRoutingMode", false)
                options: [{ value: "rule", title: VeskText.get("Rule") },
                          { value: "global", title: VeskText.get("Global") },
                          { value: "direct", title: VeskText.get("Direct") }]
                selection: card.panel.value("routingMode", "rule")
                onPicked: value => card.panel.act("setRoutingMode", [value])
            }
        }
        MenuDivider {}
        MenuSettingRow {
            objectName: "menu-engine-row"
            symbol: card.engine === "tun" ? "bolt.shield.fill" : "shield.fill"
            tileColor: VeskPalette.blue
            title: VeskText.get("Engine (menu bar panel row)")
            helpTopic: "networkEngine"
            VeskSegmentedPicker {
                objectName: "menu-engine-picker"
                // Shows the model's state; the model answers a pick.
                holdsChoice: false
                width: 184
                fillsWidth: true
                controlSize: 1
                accessibilityLabel: VeskText.get("Traffic capture")
                enabled: card.panel.value("canChangeNetworkEngine", false)
                options: [{ value: "transparent", title: VeskText.get("Transparent") },
                          { value: "tun", title: VeskText.get("TUN") }]
                selection: card.engine
                onPicked: value => card.panel.act("setNetworkEngineMode", [value])
            }
        }
        MenuDivider {}
        MenuSettingRow {
            objectName: "menu-lan-row"
            symbol: "network"
            tileColor: VeskPalette.teal
            title: VeskText.get("Allow LAN")
            helpTopic: "allowLAN"
            MenuSwitch {
                objectName: "menu-allow-lan-toggle"
                accessibilityLabel: VeskText.get("Allow LAN")
                checked: card.lanSettings.allowLAN === true
                onToggled: {
                    const wanted = checked
                    checked = Qt.binding(() => card.lanSettings.allowLAN === true)
                    card.panel.act("setLocalProxyLANAllowed", [wanted])
                }
            }
        }
        Item {
            id: lanDetails
            objectName: "menu-lan-details"
            visible: card.localProxy.lanDetailsVisible
            width: rows.width
            height: visible ? detailsBox.height + 8 : 0
            Rectangle {
                id: detailsBox
                x: 8
                width: parent.width - 16
                height: detailsColumn.implicitHeight + 16
                radius: 6
                color: VeskPalette.alpha(VeskPalette.teal, 0.08)
                Column {
                    id: detailsColumn
                    x: 12
                    y: 8
                    width: parent.width - 24
                    spacing: 4
                    Item {
                        width: parent.width
                        height: Math.max(address.implicitHeight, guide.implicitHeight)
                        VeskSymbol {
                            id: phone
                            anchors.verticalCenter: parent.verticalCenter
                            name: "iphone.and.arrow.forward"
                            color: VeskPalette.readable(VeskPalette.teal)
                            size: VeskType.symbolBox(VeskType.callout)
                            width: size
                            height: size
                        }
                        Text {
                            id: address
                            objectName: "menu-lan-address"
                            anchors.left: phone.right
                            anchors.leftMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            text: card.localProxy.lanAddress
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.callout, Font.DemiBold, true)
                        }
                        LanCopyGuideButton {
                            id: guide
                            objectName: "menu-copy-lan-guide-button"
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            guideText: PanelLogic.lanGuide(card.lanSettings, card.panel.value("currentLANIP", ""))
                        }
                    }
                    Text {
                        width: parent.width
                        text: VeskText.get("Other devices on this Wi-Fi can connect to this proxy.")
                        color: VeskPalette.mutedText
                        font: VeskType.font(VeskType.caption2)
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }
}
