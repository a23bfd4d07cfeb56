import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// The "Nodes" section of the node inventory: a count line by core status
// and a table of every proxy with its protocol, the groups that list it
// and its core status.
FeatureSection {
    id: inventory
    // The summary's proxies ({ id, name, type, coreStatus }) and groups
    // ({ name, members }), in the summary's order.
    property var proxies: []
    property var groups: []
    readonly property real tableHeight: Math.min(320, 36 * proxies.length + 34)
    readonly property var columnWidths: {
        // Name takes what the three bounded columns leave.
        const protocolWidth = 80, groupsWidth = Math.min(170, Math.max(96, width * 0.26)), statusWidth = 132
        return [Math.max(84, width - 24 - protocolWidth - groupsWidth - statusWidth), protocolWidth, groupsWidth, statusWidth]
    }

    title: tr("Nodes")

    function tr(key) {
        void VeskEnvironment.languageRevision
        return VeskText.get(key)
    }
    function countOf(status) {
        return proxies.filter(p => Number(p.coreStatus || 0) === status).length
    }
    function countsLine() {
        return VeskText.format("%lld total · %lld recognized · %lld pending core check · %lld unsupported",
                                               [proxies.length, countOf(0), countOf(1), countOf(2)])
    }
    // The groups whose member list holds the name exactly, joined by " · ".
    function groupMembership(name) {
        const holding = groups.filter(g => (g.members || []).indexOf(name) >= 0).map(g => g.name)
        return holding.length === 0 ? tr("In no group") : holding.join(" \u00b7 ")
    }
    function statusTitle(status) {
        switch (Number(status || 0)) {
        case 1: return tr("Pending core check")
        case 2: return tr("Unsupported")
        }
        return tr("Recognized")
    }
    function statusSymbol(status) {
        switch (Number(status || 0)) {
        case 1: return "clock.badge.questionmark"
        case 2: return "xmark.circle"
        }
        return "checkmark.circle.fill"
    }

    Column {
        width: inventory.width
        spacing: 8
        Text {
            objectName: "proxy-node-inventory-counts"
            width: parent.width
            wrapMode: Text.WordWrap
            text: inventory.countsLine()
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.caption, Font.Medium)
        }
        Rectangle {
            objectName: "proxy-node-inventory-table"
            width: parent.width
            height: inventory.tableHeight
            radius: 18
            color: VeskPalette.panelFill
            border.color: VeskPalette.separator
            border.width: 0.5
            clip: true
            Accessible.role: Accessible.Table
            Accessible.name: inventory.tr("Proxy nodes")

            Row {
                id: headerRow
                x: 12
                height: 34
                Repeater {
                    model: [inventory.tr("Name"), inventory.tr("Protocol"), inventory.tr("In groups"), inventory.tr("Core status")]
                    Text {
                        required property var modelData
                        required property int index
                        width: inventory.columnWidths[index]
                        height: 34
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        text: modelData
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.caption, Font.DemiBold)
                    }
                }
            }
            Rectangle { y: 34; x: 12; width: parent.width - 24; height: 1; color: VeskPalette.separator }
            ListView {
                objectName: "proxy-node-inventory-rows"
                x: 12
                y: 35
                width: parent.width - 24
                height: parent.height - 35
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                model: inventory.proxies
                delegate: Row {
                    id: proxyRow
                    required property var modelData
                    objectName: "proxy-node-inventory-row-" + modelData.name
                    height: 36
                    readonly property bool unsupported: Number(modelData.coreStatus || 0) === 2
                    Text {
                        objectName: "proxy-node-inventory-name"
                        width: inventory.columnWidths[0]
                        height: 36
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        rightPadding: 8
                        text: proxyRow.modelData.name
                        color: VeskPalette.primaryText
                        font: Qt.font({ family: VeskType.family, pixelSize: VeskType.body, strikeout: proxyRow.unsupported,
                                        hintingPreference: Font.PreferNoHinting })
                        HoverHandler { id: nameHover }
                        T.ToolTip.visible: nameHover.hovered
                        T.ToolTip.text: proxyRow.modelData.name
                        T.ToolTip.delay: 600
                    }
                    Text {
                        width: inventory.columnWidths[1]
                        height: 36
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        rightPadding: 8
                        text: String(proxyRow.modelData.type || "").toUpperCase()
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.subheadline, Font.DemiBold, true)
                        HoverHandler { id: typeHover }
                        T.ToolTip.visible: typeHover.hovered
                        T.ToolTip.text: String(proxyRow.modelData.type || "").toUpperCase()
                        T.ToolTip.delay: 600
                    }
                    Text {
                        objectName: "proxy-node-inventory-groups"
                        width: inventory.columnWidths[2]
                        height: 36
                        verticalAlignment: Text.AlignVCenter
                        elide: Text.ElideRight
                        rightPadding: 8
                        text: inventory.groupMembership(proxyRow.modelData.name)
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.subheadline, Font.Medium)
                        HoverHandler { id: groupsHover }
                        T.ToolTip.visible: groupsHover.hovered
                        T.ToolTip.text: inventory.groupMembership(proxyRow.modelData.name)
                        T.ToolTip.delay: 600
                    }
                    Row {
                        width: inventory.columnWidths[3]
                        height: 36
                        spacing: 4
                        VeskSymbol {
                            anchors.verticalCenter: parent.verticalCenter
                            name: inventory.statusSymbol(proxyRow.modelData.coreStatus)
                            color: VeskPalette.primaryText
                            size: 13
                            width: 14
                            height: 14
                        }
                        Text {
                            objectName: "proxy-node-inventory-status"
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - 18
                            elide: Text.ElideRight
                            text: inventory.statusTitle(proxyRow.modelData.coreStatus)
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.subheadline, Font.Medium)
                            HoverHandler { id: statusHover }
                            T.ToolTip.visible: statusHover.hovered
                            T.ToolTip.text: inventory.statusTitle(proxyRow.modelData.coreStatus)
                            T.ToolTip.delay: 600
                        }
                    }
                }
            }
        }
    }
}
