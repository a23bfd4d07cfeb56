import QtQuick
import Corvane.Design

// One titled group of the node editor's form: the header over a panel of
// rows laid out top to bottom.
Column {
    id: section
    property string header
    default property alias rows: body.data

    width: parent ? parent.width : implicitWidth
    spacing: 8

    Text {
        objectName: "node-section-header"
        x: 8
        text: section.header
        color: VeskPalette.secondaryText
        font: VeskType.font(VeskType.subheadline, Font.DemiBold)
        Accessible.role: Accessible.Heading
    }
    VeskPanel {
        width: section.width
        contentItem: Column {
            id: body
            padding: 14
            spacing: 10
        }
    }
}
