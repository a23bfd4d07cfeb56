import QtQuick
import Corvane.Design
import Corvane.DesignCore

// One Overview row: an icon tile, a title with its detail line, and the
// row's trailing controls (children) at the right; with `pressable` the
// whole row is a button.
VeskPressableButton {
    id: row
    property string symbol
    property color tint: VeskPalette.accent
    property string title
    property string detail
    property bool pressable: false
    default property alias trailing: trailingRow.data
    signal activated()

    enabled: true
    hoverEnabled: pressable
    implicitHeight: Math.max(56, Math.max(labels.implicitHeight, trailingRow.implicitHeight) + 20)
    onClicked: if (pressable) activated()
    Accessible.name: title
    background: Rectangle {
        radius: 18
        color: row.pressable && row.hovered ? VeskPalette.hoverFill : "transparent"
    }
    contentItem: Item {
        VeskIconTile {
            id: tile
            x: 16
            symbol: row.symbol
            color: row.tint
            size: 26
            anchors.verticalCenter: parent.verticalCenter
        }
        Column {
            id: labels
            anchors.left: tile.right
            anchors.leftMargin: 10
            anchors.right: trailingRow.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                width: parent.width
                text: row.title
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.body, Font.Medium)
                elide: Text.ElideRight
            }
            Text {
                width: parent.width
                visible: text.length > 0
                text: row.detail
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
                elide: Text.ElideRight
            }
        }
        Row {
            id: trailingRow
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
        }
    }
}
