import QtQuick
import QtQuick.Templates as T
import Corvane.Design

// Guards a sheet holding unsaved changes. `request()` asks to close: with
// nothing unsaved and no save running the sheet closes at once; with
// unsaved changes a confirmation offers "Discard Changes" (closes, the edit
// is dropped) and "Keep Editing" (stays). Fill the sheet with it; it takes
// no input until the confirmation shows.
Item {
    id: guard
    property bool isDirty: false
    property bool isSaving: false
    property bool requested: false
    // Whether the sheet may be dismissed by other means (a click beside it).
    readonly property bool allowsInteractiveDismissal: !isDirty && !isSaving
    readonly property bool isConfirming: requested && isDirty
    signal dismiss()

    function request() {
        requested = true
        settle()
    }
    function settle() {
        if (requested && !isDirty && !isSaving) {
            requested = false
            dismiss()
        }
    }
    function discard() {
        requested = false
        dismiss()
    }
    function keepEditing() {
        requested = false
    }
    onIsDirtyChanged: {
        VeskUnsavedEdits.mark(guard, isDirty)
        settle()
    }
    // While dirty, the window asks before it leaves the page or closes.
    Component.onCompleted: VeskUnsavedEdits.mark(guard, isDirty)
    Component.onDestruction: VeskUnsavedEdits.mark(guard, false)
    onIsSavingChanged: settle()

    Rectangle {
        objectName: "discard-changes-scrim"
        anchors.fill: parent
        visible: guard.isConfirming
        color: VeskPalette.alpha("black", 0.25)
        radius: 12
        MouseArea {
            anchors.fill: parent
            onClicked: guard.keepEditing()
        }
    }
    Rectangle {
        id: dialog
        objectName: "discard-changes-dialog"
        visible: guard.isConfirming
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 320)
        height: dialogColumn.implicitHeight + 40
        radius: 12
        color: VeskPalette.controlBackground
        border.color: VeskPalette.separator
        Column {
            id: dialogColumn
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 16
            Text {
                objectName: "discard-changes-title"
                width: parent.width
                text: VeskEnvironment.localized("Discard unsaved changes?")
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.headline, Font.DemiBold)
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 8
                SheetButton {
                    objectName: "discard-changes-keep"
                    text: VeskEnvironment.localized("Keep Editing")
                    onClicked: guard.keepEditing()
                }
                SheetButton {
                    objectName: "discard-changes-discard"
                    text: VeskEnvironment.localized("Discard Changes")
                    role: "destructive"
                    onClicked: guard.discard()
                }
            }
        }
    }
    Keys.onEscapePressed: guard.keepEditing()
}
