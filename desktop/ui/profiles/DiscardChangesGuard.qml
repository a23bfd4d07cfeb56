import QtQuick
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

    VeskDiscardChangesDialog {
        anchors.fill: parent
        visible: guard.isConfirming
        cornerRadius: 12
        onDiscard: guard.discard()
        onKeepEditing: guard.keepEditing()
    }
}
