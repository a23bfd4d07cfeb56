import QtQuick
import Corvane.Design

// A settings row of a label and a segmented picker at the trailing edge.
// When both do not fit side by side with 12 points between them (a narrow
// window, a longer translation), the picker moves under the label.
Item {
    id: row
    property string label
    property string pickerName
    property var options: []
    property var selection

    signal picked(var value)

    readonly property bool stacked: title.implicitWidth + 12 + picker.implicitWidth > width
    implicitHeight: stacked ? title.implicitHeight + 8 + picker.height : Math.max(picker.height, title.implicitHeight)

    Text {
        id: title
        objectName: row.pickerName + "-label"
        y: row.stacked ? 0 : (row.height - height) / 2
        width: Math.min(implicitWidth, row.width)
        text: row.label
        elide: Text.ElideRight
        color: VeskPalette.primaryText
        font: VeskType.font(VeskType.body)
    }
    VeskSegmentedPicker {
        id: picker
        objectName: row.pickerName
        // Shows its owner's value; the owner answers a pick.
        holdsChoice: false
        anchors.right: parent.right
        y: row.stacked ? title.implicitHeight + 8 : (row.height - height) / 2
        accessibilityLabel: row.label
        options: row.options
        selection: row.selection
        onPicked: value => row.picked(value)
    }
}
