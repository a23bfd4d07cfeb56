import QtQuick
import Corvane.Design

// A first-run checklist: rows on one panel, hairlines between them.
Item {
    id: card
    default property alias rows: column.data
    implicitHeight: column.implicitHeight
    height: implicitHeight
    Rectangle { anchors.fill: parent; radius: 16; color: VeskPalette.panelFill }
    Column {
        id: column
        width: parent.width
        padding: 6
    }
}
