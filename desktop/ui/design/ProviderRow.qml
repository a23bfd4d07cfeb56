import QtQuick
import Corvane.Design

// One provider of the active profile: a box tile in the row's tint, the
// provider's name and its type label upper-cased; read as one element.
Item {
    id: row
    // { name, typeLabel } of the profile summary.
    property var provider
    property color tint: VeskPalette.accent
    readonly property string name: provider && provider.name ? String(provider.name) : ""
    readonly property string typeLabel: provider && provider.typeLabel ? String(provider.typeLabel).toUpperCase() : ""

    implicitWidth: 16 + 26 + 12 + Math.max(nameText.implicitWidth, typeText.implicitWidth) + 16
    implicitHeight: Math.max(26, texts.implicitHeight) + 24
    Accessible.role: Accessible.StaticText
    Accessible.name: name + ", " + typeLabel

    VeskIconTile {
        id: tile
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        symbol: "shippingbox.fill"
        color: row.tint
        size: 26
        Accessible.ignored: true
    }
    Column {
        id: texts
        x: tile.x + tile.width + 12
        width: row.width - x - 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Text {
            id: nameText
            objectName: "provider-row-name"
            width: parent.width
            elide: Text.ElideRight
            text: row.name
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.body, Font.Medium)
            Accessible.ignored: true
        }
        Text {
            id: typeText
            objectName: "provider-row-type"
            width: parent.width
            elide: Text.ElideRight
            text: row.typeLabel
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption, Font.Normal, true)
            Accessible.ignored: true
        }
    }
}
