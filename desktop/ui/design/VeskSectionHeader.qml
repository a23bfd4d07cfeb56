import QtQuick
import Corvane.Design

// The heading row of a section: title, optional count badge, note and
// help button, then the caller's trailing content after a flexible space.
Item {
    id: header
    property string title
    // An absent count (undefined) shows no badge; 0 shows "0".
    property var count
    property string note
    property string help
    default property alias accessory: trailing.data

    implicitHeight: Math.max(leading.implicitHeight, trailing.childrenRect.height)
    implicitWidth: leading.implicitWidth + 8 + trailing.childrenRect.width + 16
    Accessible.role: Accessible.Heading

    Row {
        id: leading
        x: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
        Text {
            objectName: "section-header-title"
            text: header.title
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.subheadline, Font.DemiBold)
            anchors.verticalCenter: parent.verticalCenter
        }
        VeskCountBadge {
            objectName: "section-header-count"
            visible: header.count !== undefined && header.count !== null
            count: visible ? header.count : 0
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "section-header-note"
            visible: header.note.length > 0
            text: header.note
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption)
            anchors.verticalCenter: parent.verticalCenter
        }
        VeskHelpButton {
            visible: header.help.length > 0
            topic: header.help
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    Item {
        id: trailing
        width: childrenRect.width
        height: childrenRect.height
        anchors.right: parent.right
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
    }
}
