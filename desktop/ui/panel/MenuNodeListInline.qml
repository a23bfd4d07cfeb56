import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.Panel
import Corvane.DesignCore

// The members of the main group under the node selector: a search bar
// from nine members on, one row per member with its latency badge, the
// note for automatic groups and the group's selection message.
Column {
    id: list
    property var model
    property string group
    property string groupType: "select"
    property var members: []
    property string currentMember
    property var latencies: ({})
    // {member: true} for the figures verified through the node.
    property var verified: ({})
    property bool isTesting: false
    property var unsupported: []
    property bool selectionRunning: false
    property string selectionMode: "manual"
    property string message
    signal selectMember(string member)
    signal close()

    readonly property var orderedMembers: PanelLogic.uniqueMembers(members)
    readonly property var filteredMembers: PanelLogic.filterMembers(orderedMembers, search.text)
    readonly property bool isAutomatic: groupType.toLowerCase() !== "select"

    objectName: "menu-node-list"
    spacing: 8

    VeskSearchField {
        id: search
        visible: PanelLogic.nodeListHasSearch(list.orderedMembers.length)
        width: list.width
        prompt: VeskText.get("Search nodes")
        accessibilityIdentifier: "menu-node-search-field"
    }
    Text {
        objectName: "menu-node-list-empty"
        visible: list.orderedMembers.length === 0 || list.filteredMembers.length === 0
        width: list.width
        topPadding: 8
        bottomPadding: 8
        horizontalAlignment: Text.AlignHCenter
        text: VeskText.get(list.orderedMembers.length === 0 ? "No nodes available" : "No matching nodes")
        color: VeskPalette.mutedText
        font: VeskType.font(VeskType.caption)
    }
    ListView {
        id: rows
        objectName: "menu-node-rows"
        visible: list.filteredMembers.length > 0
        width: list.width
        height: PanelLogic.nodeListHeight(list.filteredMembers.length)
        clip: true
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        model: list.filteredMembers
        delegate: VeskPressableButton {
            id: row
            required property string modelData
            readonly property bool isSelected: modelData === list.currentMember
            readonly property bool isUnsupported: list.unsupported.indexOf(modelData) >= 0
            readonly property var badge: PanelLogic.latency(isUnsupported ? "timeout"
                : list.isTesting && list.latencies[modelData] === undefined ? "testing" : list.latencies[modelData])
            readonly property bool responded: !isUnsupported && typeof list.latencies[modelData] === "number"
                                              && !(list.isTesting && list.latencies[modelData] === undefined)
            readonly property bool isVerified: responded && list.verified[modelData] === true
            objectName: "menu-node-" + modelData
            width: rows.width
            height: 30
            enabled: !list.selectionRunning && !list.isAutomatic && !isUnsupported && list.selectionMode !== "fastest"
            hoverEnabled: true
            Accessible.name: modelData
            Accessible.selected: isSelected
            T.ToolTip.text: modelData
            onClicked: {
                if (isSelected)
                    list.close()
                else
                    list.selectMember(modelData)
            }
            background: Rectangle {
                radius: 6
                color: row.hovered && row.enabled ? VeskPalette.alpha(VeskPalette.secondaryLabel, 0.12) : "transparent"
            }
            contentItem: Item {
                VeskSymbol {
                    id: check
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    width: 12
                    height: 12
                    name: "checkmark"
                    color: VeskPalette.accent
                    size: 12
                    opacity: row.isSelected ? 1 : 0
                    Accessible.ignored: true
                }
                VeskRegionCode {
                    id: region
                    anchors.left: check.right
                    anchors.leftMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    name: row.modelData
                    reservesSlot: true
                }
                Text {
                    anchors.left: region.right
                    anchors.leftMargin: 8
                    anchors.right: latency.left
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: row.modelData
                    elide: Text.ElideMiddle
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.callout, row.isSelected ? Font.DemiBold : Font.Normal)
                }
                Row {
                    id: latency
                    objectName: "menu-node-latency-badge"
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    // Verified through the node, or only reached over TCP.
                    readonly property string help: row.responded
                        ? VeskText.get(row.isVerified ? "Verified through the node's protocol handler"
                                                                   : "TCP reachability only; not verified through the node")
                        : row.badge.text
                    T.ToolTip.visible: latencyHover.hovered
                    T.ToolTip.text: help
                    T.ToolTip.delay: 600
                    HoverHandler { id: latencyHover }
                    Text {
                        objectName: "menu-node-latency"
                        anchors.verticalCenter: parent.verticalCenter
                        text: row.badge.text
                        color: VeskPalette.readable(VeskPalette.signal(row.badge.tone))
                        font: VeskType.font(VeskType.caption)
                    }
                    VeskSymbol {
                        objectName: "menu-node-verified"
                        visible: row.isVerified
                        anchors.verticalCenter: parent.verticalCenter
                        name: "checkmark.seal"
                        color: VeskPalette.accent
                        size: 10
                        width: visible ? 10 : 0
                        height: 10
                        Accessible.ignored: true
                    }
                }
            }
        }
    }
    Text {
        objectName: "menu-node-automatic-note"
        visible: list.isAutomatic
        width: list.width
        text: VeskText.get("This group is automatically managed by latency tests.")
        color: VeskPalette.mutedText
        font: VeskType.font(VeskType.caption2)
        wrapMode: Text.Wrap
    }
    Text {
        objectName: "menu-node-message"
        visible: list.message.length > 0
        width: list.width
        text: list.message
        color: VeskPalette.mutedText
        font: VeskType.font(VeskType.caption2)
        wrapMode: Text.Wrap
    }
}
