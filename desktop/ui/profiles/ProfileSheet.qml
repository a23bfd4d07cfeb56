import QtQuick
import Corvane.Design

// The frame of the editing sheets: the heading, the sheet's rows, and the
// button row of a flexible space, "Cancel" (Escape) and the default button
// (Return) with its progress label. The whole sheet is inert while its work
// runs; Cancel goes through the discard-changes guard.
FocusScope {
    id: sheet
    // The model the sheet reads and calls (see ProfilesPage).
    // The application publishes the pages' names on its profile library
    // object; a fixture publishes them on the model itself.
    property var model: typeof tunnelManager === "undefined" ? null : (tunnelManager.profileLibrary || tunnelManager)
    property string symbol
    property string title
    property string subtitle
    property color tint: VeskPalette.accent
    property bool isDirty: false
    property bool isSaving: false
    // Disables Cancel too while the work runs (the default); a sheet that
    // keeps Cancel usable meanwhile sets it false.
    property bool inertWhileSaving: true
    property string primaryTitle: VeskText.get("Save")
    property string primaryObjectName: "sheet-primary-button"
    // Red for a default button that destroys something.
    property bool primaryDestructive: false
    property bool primaryEnabled: true
    property bool primaryWorking: isSaving
    property bool showsPrimary: true
    property string cancelTitle: VeskText.get("Cancel")
    property string cancelObjectName: "sheet-cancel-button"
    property real minimumWidth: 460
    property real contentSpacing: 20
    default property alias content: body.data
    // Buttons at the leading end of the button row.
    property alias leadingButtons: leadingButtons.data
    // The control that takes the keyboard focus when the sheet is shown.
    property Item initialFocusItem
    readonly property alias guard: guard
    signal primaryClicked()
    signal dismissed()

    function requestCancel() {
        guard.request()
    }
    function takeFocus() {
        if (initialFocusItem)
            initialFocusItem.forceActiveFocus()
        else
            sheet.forceActiveFocus()
    }
    function submit() {
        if (primaryButton.enabled && showsPrimary)
            primaryClicked()
    }

    width: 520
    height: implicitHeight
    implicitWidth: 520
    implicitHeight: column.implicitHeight + 52
    focus: true

    Rectangle {
        objectName: "sheet-background"
        anchors.fill: parent
        radius: 12
        color: VeskPalette.windowBackground
        border.color: VeskPalette.separator
    }
    Column {
        id: column
        x: 26
        y: 26
        width: sheet.width - 52
        spacing: sheet.contentSpacing
        enabled: !(sheet.isSaving && sheet.inertWhileSaving)

        VeskSheetHeader {
            objectName: "sheet-header"
            width: parent.width
            symbol: sheet.symbol
            title: sheet.title
            subtitle: sheet.subtitle
            tint: sheet.tint
        }
        Column {
            id: body
            objectName: "sheet-body"
            width: parent.width
            spacing: sheet.contentSpacing
        }
        Item {
          objectName: "sheet-button-row"
          width: parent.width
          height: trailingButtons.implicitHeight
          Row {
            id: leadingButtons
            objectName: "sheet-leading-buttons"
            spacing: 8
          }
          Row {
            id: trailingButtons
            anchors.right: parent.right
            spacing: 8
            SheetButton {
                id: cancelButton
                objectName: sheet.cancelObjectName
                text: sheet.cancelTitle
                onClicked: sheet.requestCancel()
            }
            SheetButton {
                id: primaryButton
                objectName: sheet.primaryObjectName
                visible: sheet.showsPrimary
                role: "prominent"
                tint: sheet.primaryDestructive ? VeskPalette.red : VeskPalette.accent
                text: sheet.primaryTitle
                isWorking: sheet.primaryWorking
                enabled: sheet.primaryEnabled && !sheet.isSaving
                onClicked: sheet.primaryClicked()
            }
          }
        }
    }
    DiscardChangesGuard {
        id: guard
        anchors.fill: parent
        isDirty: sheet.isDirty
        isSaving: sheet.isSaving
        onDismiss: sheet.dismissed()
    }
    Keys.onEscapePressed: event => {
        if (guard.isConfirming)
            guard.keepEditing()
        else if (cancelButton.enabled && column.enabled)
            sheet.requestCancel()
        event.accepted = true
    }
    Keys.onReturnPressed: sheet.submit()
    Keys.onEnterPressed: sheet.submit()
}
