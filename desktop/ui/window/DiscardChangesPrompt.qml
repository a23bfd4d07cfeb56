import QtQuick
import Corvane.Design
import Corvane.DesignCore

// Asked before the window leaves a page or closes while an editor holds
// unsaved edits: "Discard Changes" drops them and goes on, "Keep
// Editing" (or Escape, or a click beside it) stays.
FocusScope {
    id: prompt
    signal discard()
    signal keepEditing()

    Rectangle {
        anchors.fill: parent
        color: VeskPalette.alpha("black", 0.25)
        MouseArea {
            anchors.fill: parent
            onClicked: prompt.keepEditing()
        }
    }
    Rectangle {
        objectName: "window-discard-changes-dialog"
        anchors.centerIn: parent
        width: 320
        height: promptColumn.implicitHeight + 40
        radius: 12
        color: VeskPalette.controlBackground
        border.color: VeskPalette.separator
        Column {
            id: promptColumn
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 16
            Text {
                width: parent.width
                text: WindowText.get("Discard unsaved changes?")
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.headline, Font.DemiBold)
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 8
                WindowButton {
                    objectName: "window-discard-changes-keep"
                    text: WindowText.get("Keep Editing")
                    onClicked: prompt.keepEditing()
                }
                WindowButton {
                    objectName: "window-discard-changes-discard"
                    prominent: true
                    text: WindowText.get("Discard Changes")
                    onClicked: prompt.discard()
                }
            }
        }
    }
    Keys.onEscapePressed: keepEditing()
}
