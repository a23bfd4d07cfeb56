import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Proxies

// One member of the shown group: the selection mark (groups chosen by
// hand), region code, name, failover badge or "Current" tag, protocol
// badge, and the latency, which tests the node again when clicked.
Item {
    id: row
    objectName: "proxy-node-" + member
    property string member
    property string protocolName
    // Milliseconds, -1 timed out, -2 testing, undefined untested.
    property var latency
    property bool isSelected: false
    property bool isBusy: false
    property bool showsLatency: true
    property string badge  // "", "preferred", "backupInUse"
    property bool canSelect: false
    property bool showsSelectionControl: false
    // Unix milliseconds of this node's last measurement in the group.
    property var measuredAt
    readonly property string latencyHelp: measuredAt !== undefined && measuredAt !== null
        ? VeskText.format("Last tested at %@", [ProxyPageTexts.timeText(measuredAt, true)])
        : tr("Test latency")
    // Whether a region chip's room is kept when this name has none: only
    // while some row of the list has one, so names line up without an
    // empty column in a list without any.
    property bool reservesRegionSlot: true

    signal select()
    signal test()

    implicitHeight: 40
    readonly property bool hovered: hover.hovered

    function tr(key) {
        void VeskEnvironment.languageRevision
        return VeskText.get(key)
    }

    Rectangle {
        anchors.fill: parent
        radius: 10
        antialiasing: true
        color: row.isSelected ? VeskPalette.alpha(VeskPalette.accent, 0.16)
             : row.hovered ? VeskPalette.alpha(VeskPalette.secondaryLabel, 0.2) : "transparent"
        Behavior on color {
            enabled: !VeskEnvironment.reduceMotion
            ColorAnimation { duration: 180 }
        }
    }
    HoverHandler { id: hover }

    T.AbstractButton {
        id: selectButton
        objectName: "proxy-node-select-" + row.member
        x: 10
        width: parent.width - latencyColumn.width - 20
        height: parent.height
        enabled: row.showsSelectionControl && row.canSelect && !row.isBusy
        Accessible.name: row.member
        Accessible.selected: row.isSelected
        onClicked: row.select()
        contentItem: Row {
            spacing: 8
            VeskSymbol {
                visible: row.showsSelectionControl
                name: row.isSelected ? "checkmark" : "circle.fill"
                color: row.isSelected ? VeskPalette.accent : VeskPalette.alpha(VeskPalette.mutedText, 0.45)
                size: row.isSelected ? 15 : 7
                width: 16
                height: 16
                anchors.verticalCenter: parent.verticalCenter
            }
            VeskRegionCode {
                name: row.member
                reservesSlot: row.reservesRegionSlot
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "proxy-node-name"
                text: row.member
                width: Math.min(implicitWidth, selectButton.width - 220)
                elide: Text.ElideMiddle
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.body, row.isSelected ? Font.DemiBold : Font.Normal)
                anchors.verticalCenter: parent.verticalCenter
            }
            ProxyNodeBadge {
                visible: row.badge.length > 0
                badge: row.badge
                anchors.verticalCenter: parent.verticalCenter
            }
            Rectangle {
                visible: !row.showsSelectionControl && row.isSelected
                width: currentTag.implicitWidth + 8
                height: currentTag.implicitHeight + 4
                radius: 4
                color: VeskPalette.alpha(VeskPalette.green, 0.12)
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    id: currentTag
                    anchors.centerIn: parent
                    text: row.tr("Current")
                    color: VeskPalette.readable(VeskPalette.green)
                    font: VeskType.font(VeskType.caption, Font.DemiBold)
                }
            }
        }
    }
    VeskProtocolBadge {
        visible: row.protocolName.length > 0
        type: row.protocolName
        anchors.right: latencyColumn.left
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
    }

    Item {
        id: latencyColumn
        width: 84
        height: parent.height
        anchors.right: parent.right
        anchors.rightMargin: 10
        T.AbstractButton {
            objectName: "proxy-node-test-" + row.member
            visible: row.showsLatency
            anchors.fill: parent
            enabled: row.latency !== -2
            Accessible.name: VeskText.format("Latency: %@", [ProxyPageTexts.latencyText(row.latency)])
            Accessible.description: row.tr("Tests this node again")
            T.ToolTip.visible: latencyHover.hovered
            T.ToolTip.text: row.latencyHelp
            T.ToolTip.delay: 600
            HoverHandler { id: latencyHover }
            onClicked: row.test()
            contentItem: Item {
                VeskSpinner {
                    visible: row.latency === -2
                    size: 12
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                }
                ProxyLatencyText {
                    visible: row.latency !== -2
                    latency: row.latency
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }

    // The row's menu: switch (groups chosen by hand), test, copy the name.
    MouseArea {
        objectName: "proxy-node-menu-area"
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: mouse => row.openMenu(mouse.x, mouse.y)
    }
    function openMenu(x, y) {
        rowMenu.popup(row, x, y)
    }
    VeskMenu {
        id: rowMenu
        objectName: "proxy-node-menu"
        VeskMenuItem {
            objectName: "proxy-node-menu-switch"
            readonly property bool offered: row.showsSelectionControl
            visible: offered
            enabled: row.canSelect && !row.isBusy
            text: row.tr("Switch to this node")
            onTriggered: row.select()
        }
        VeskMenuItem {
            objectName: "proxy-node-menu-test"
            readonly property bool offered: row.showsLatency
            visible: offered
            text: row.tr("Test latency")
            onTriggered: row.test()
        }
        VeskMenuSeparator { objectName: "proxy-node-menu-divider" }
        VeskMenuItem {
            objectName: "proxy-node-menu-copy"
            text: row.tr("Copy node name")
            onTriggered: ProxyPageTexts.copyText(row.member)
        }
    }
}
