import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The question before unsaved edits are dropped: "Discard Changes" drops
// them and goes on, "Keep Editing" (or Escape, or a click beside the
// dialog) stays. The window asks it before it leaves a page or closes, an
// editing sheet before it closes. Fill the surface it darkens with it; its
// parts are named after `namePrefix` ("<prefix>-dialog", "-keep",
// "-discard") for tests.
FocusScope {
    id: prompt
    property string namePrefix: "discard-changes"
    // The corners of the surface it covers (a sheet's are rounded).
    property real cornerRadius: 0
    signal discard()
    signal keepEditing()

    function text(key) {
        return VeskEnvironment.languageRevision >= 0 ? VeskText.get(key) : key
    }

    Rectangle {
        objectName: prompt.namePrefix + "-scrim"
        anchors.fill: parent
        radius: prompt.cornerRadius
        color: VeskPalette.alpha("black", 0.25)
        MouseArea {
            anchors.fill: parent
            onClicked: prompt.keepEditing()
        }
    }
    Rectangle {
        objectName: prompt.namePrefix + "-dialog"
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 320)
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
                objectName: prompt.namePrefix + "-title"
                width: parent.width
                text: prompt.text("Discard unsaved changes?")
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.headline, Font.DemiBold)
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 8
                // A click leaves the keyboard focus where it was, so Escape
                // keeps reaching the sheet or window behind.
                VeskBorderedButton {
                    objectName: prompt.namePrefix + "-keep"
                    focusPolicy: Qt.TabFocus
                    text: prompt.text("Keep Editing")
                    onClicked: prompt.keepEditing()
                }
                VeskBorderedButton {
                    objectName: prompt.namePrefix + "-discard"
                    focusPolicy: Qt.TabFocus
                    prominent: true
                    tint: VeskPalette.red
                    text: prompt.text("Discard Changes")
                    onClicked: prompt.discard()
                }
            }
        }
    }
    Keys.onEscapePressed: keepEditing()
}
