import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// One group's tab: a tile by the group's type, its name and the strategy
// with the member in use.
T.AbstractButton {
    id: tab
    objectName: "proxy-group-" + (group ? group.name : "")
    property var group
    property bool isSelected: false
    property string currentMember

    readonly property string kind: group && group.type ? String(group.type).toLowerCase() : ""
    readonly property string symbolName: kind === "select" ? "square.stack.3d.up.fill"
                                       : kind === "url-test" ? "bolt.fill"
                                       : kind === "fallback" ? "arrow.triangle.branch"
                                       : kind === "load-balance" ? "scale.3d" : "point.3.connected.trianglepath.dotted"
    readonly property color tint: kind === "select" ? VeskPalette.indigo
                                : kind === "url-test" ? VeskPalette.green
                                : kind === "fallback" ? VeskPalette.orange
                                : kind === "load-balance" ? VeskPalette.teal : VeskPalette.secondaryLabel
    readonly property string strategyText: {
        void VeskEnvironment.languageRevision
        // One whole key per kind, so each has its entry in the tables.
        return kind === "select" ? VeskText.get("Strategy select")
             : kind === "url-test" ? VeskText.get("Strategy url-test")
             : kind === "fallback" ? VeskText.get("Strategy fallback")
             : kind === "load-balance" ? VeskText.get("Strategy load-balance")
             : kind === "relay" ? VeskText.get("Strategy relay")
             : String(group && group.type ? group.type : "").toUpperCase()
    }
    readonly property string explanation: {
        void VeskEnvironment.languageRevision
        return kind === "url-test" ? VeskText.get("Auto select fastest")
             : kind === "fallback" ? VeskText.get("Uses the first available node")
             : kind === "load-balance" ? VeskText.get("Spreads traffic across nodes") : ""
    }
    readonly property string subtitle: currentMember.length > 0 ? strategyText + " \u00b7 " + currentMember
                                     : explanation.length > 0 ? explanation : strategyText

    implicitHeight: 46
    Accessible.selected: isSelected
    Accessible.name: group ? group.name : ""

    background: Rectangle {
        radius: 10
        antialiasing: true
        color: tab.isSelected ? VeskPalette.alpha(VeskPalette.accent, 0.16)
             : tab.hovered ? VeskPalette.alpha(VeskPalette.secondaryLabel, 0.2) : "transparent"
    }
    contentItem: Row {
        leftPadding: 10
        rightPadding: 10
        spacing: 10
        VeskIconTile {
            symbol: tab.symbolName
            color: tab.tint
            size: 26
            anchors.verticalCenter: parent.verticalCenter
        }
        Column {
            spacing: 2
            width: tab.width - 56
            anchors.verticalCenter: parent.verticalCenter
            Text {
                text: tab.group ? tab.group.name : ""
                width: parent.width
                elide: Text.ElideRight
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.body, Font.DemiBold)
            }
            Text {
                objectName: "proxy-group-subtitle"
                text: tab.subtitle
                width: parent.width
                elide: Text.ElideRight
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
            }
        }
    }
}
