import QtQuick
import Corvane.Design

// A labelled row of the node editor: the title at the leading edge and
// the control, at most 280 points wide, at the trailing edge. A text row
// carries a field whose placeholder is the title.
Item {
    id: row
    property string label
    default property alias control: slot.data

    width: parent ? parent.width - 28 : 400
    implicitHeight: Math.max(titleText.implicitHeight, slot.childrenRect.height)

    Text {
        id: titleText
        anchors.verticalCenter: parent.verticalCenter
        width: row.width - slot.width - 12
        text: row.label
        color: VeskPalette.primaryText
        font: VeskType.font(VeskType.body)
        elide: Text.ElideRight
    }
    Item {
        id: slot
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(280, row.width * 0.6)
        height: childrenRect.height
    }
}
