import QtQuick
import Corvane.Design

// A label-value row: the label, at least 12 points of space, and the
// value at the trailing edge (its lines aligned there when it wraps).
Item {
    id: row
    property string label
    property string value

    implicitWidth: labelText.implicitWidth + 12 + valueText.implicitWidth
    implicitHeight: Math.max(labelText.implicitHeight, valueText.implicitHeight)

    Text {
        id: labelText
        objectName: "labeled-row-label"
        anchors.verticalCenter: parent.verticalCenter
        text: row.label
        color: VeskPalette.primaryText
        font: VeskType.font(VeskType.body)
    }
    Text {
        id: valueText
        objectName: "labeled-row-value"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, Math.max(0, row.width - labelText.implicitWidth - 12))
        text: row.value
        color: VeskPalette.secondaryText
        font: VeskType.font(VeskType.body)
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignRight
    }
}
