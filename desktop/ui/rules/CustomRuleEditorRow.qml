import QtQuick
import Corvane.Design
import Corvane.DesignCore

// One row of the rule editor's fields panel: the label at its natural
// width at the leading edge and the control filling the rest, at least 44
// points high, with a divider under it (indented from the leading edge)
// unless it is the panel's last row. A row that `shows` false fades out
// and then takes no room.
Item {
    id: row
    property string label
    property bool showsDivider: true
    property bool shows: true
    default property alias control: slot.data

    readonly property real inset: 14
    width: parent ? parent.width : 400
    implicitHeight: Math.max(44, slot.childrenRect.height + 12)
    height: implicitHeight
    opacity: shows ? 1 : 0
    visible: opacity > 0
    Behavior on opacity {
        enabled: !VeskEnvironment.reduceMotion
        NumberAnimation { duration: VeskMotion.quickEaseOut.duration; easing: VeskMotion.quickEaseOut.easing }
    }

    Text {
        id: labelText
        objectName: row.objectName.length > 0 ? row.objectName + "-label" : ""
        visible: row.label.length > 0
        x: row.inset
        anchors.verticalCenter: parent.verticalCenter
        text: row.label
        color: VeskPalette.primaryText
        font: VeskType.font(VeskType.body)
    }
    Item {
        id: slot
        x: labelText.visible ? labelText.x + labelText.implicitWidth + 12 : row.inset
        width: row.width - x - row.inset
        height: childrenRect.height
        anchors.verticalCenter: parent.verticalCenter
    }
    Rectangle {
        visible: row.showsDivider
        x: row.inset
        width: row.width - x
        anchors.bottom: parent.bottom
        height: 1
        color: VeskPalette.separator
    }
}
