import QtQuick
import Corvane.Design

// The heading of a sheet: an icon tile, the title with an optional
// wrapping subtitle, and trailing content, all centred on the row.
Item {
    id: header
    property string symbol
    property string title
    property string subtitle
    property color tint: VeskPalette.accent
    default property alias accessory: trailing.data

    implicitWidth: 44 + 16 + texts.implicitWidth + 8 + trailing.width
    implicitHeight: Math.max(44, texts.implicitHeight, trailing.height)

    VeskIconTile {
        id: tile
        objectName: "sheet-header-tile"
        symbol: header.symbol
        color: header.tint
        size: 44
        anchors.verticalCenter: parent.verticalCenter
    }
    Column {
        id: texts
        x: tile.width + 16
        width: Math.max(0, header.width - x - 8 - trailing.width)
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Text {
            objectName: "sheet-header-title"
            width: parent.width
            text: header.title
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.title3, Font.DemiBold)
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
        }
        Text {
            objectName: "sheet-header-subtitle"
            width: parent.width
            visible: header.subtitle.length > 0
            text: header.subtitle
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.subheadline)
            wrapMode: Text.Wrap
        }
    }
    Item {
        id: trailing
        width: childrenRect.width
        height: childrenRect.height
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
    }
}
