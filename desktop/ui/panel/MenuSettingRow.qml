import QtQuick
import Corvane.Design
import Corvane.Panel

// A row of the connection card: its icon tile, its title, the help button,
// space, and the row's control at the trailing edge; at least 44 points
// high with 12 points of horizontal padding.
Item {
    id: row
    property string symbol
    property color tileColor: VeskPalette.accent
    property string title
    property string helpTopic
    default property alias control: controlSlot.data

    implicitHeight: Math.max(44, controlSlot.childrenRect.height + 12)
    width: parent ? parent.width : 356

    VeskIconTile {
        id: tile
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        symbol: row.symbol
        color: row.tileColor
        size: 26
    }
    Text {
        id: titleText
        anchors.left: tile.right
        anchors.leftMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: row.title
        color: VeskPalette.primaryText
        font: VeskType.font(VeskType.callout)
    }
    VeskHelpButton {
        id: help
        visible: row.helpTopic.length > 0
        anchors.left: titleText.right
        anchors.leftMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        topic: row.helpTopic
    }
    Item {
        id: controlSlot
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: childrenRect.width
        height: childrenRect.height
    }
}
