import QtQuick
import QtQuick.Templates as T
import Corvane.Design

// A switch row: its label, a flexible space and the switch. A click
// anywhere on the row flips the value; accessibility sees one switch
// labelled with the row's label.
T.AbstractButton {
    id: row
    property string label

    checkable: true
    implicitWidth: labelText.implicitWidth + 12 + track.width
    implicitHeight: Math.max(labelText.implicitHeight, track.height)
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.CheckBox
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: checked

    contentItem: Item {
        Text {
            id: labelText
            objectName: row.objectName.length > 0 ? row.objectName + "-label" : ""
            anchors.left: parent.left
            anchors.right: track.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            text: row.label
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.body)
            elide: Text.ElideRight
        }
        Rectangle {
            id: track
            objectName: "row-toggle-switch"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: 38
            height: 22
            radius: 11
            antialiasing: true
            color: row.checked ? VeskPalette.accent : VeskPalette.alpha(VeskPalette.secondaryLabel, 0.25)
            Accessible.ignored: true
            Rectangle {
                x: row.checked ? parent.width - width - 2 : 2
                y: 2
                width: 18
                height: 18
                radius: 9
                antialiasing: true
                color: "white"
                border.width: 1
                border.color: Qt.rgba(0, 0, 0, 0.08)
            }
        }
    }
}
