import QtQuick
import Corvane.Design

// The password of a portable archive: export asks for it twice (both must
// match and be at least eight characters), import once. The sheet closes
// when the model's operation succeeds and stays open, with the model's
// message, when it fails.
ProfileSheet {
    id: sheet
    // "export" or "import".
    property string mode: "export"
    property url archiveURL
    property string password: ""
    property string confirmation: ""
    property bool isWorking: false
    readonly property bool isExport: mode === "export"
    readonly property int minimumLength: 8
    readonly property string problem: {
        if (password.length === 0)
            return ""
        if (isExport && password.length < minimumLength)
            return VeskText.get("Use at least 8 characters.")
        if (isExport && confirmation.length > 0 && confirmation !== password)
            return VeskText.get("The passwords do not match.")
        return ""
    }

    initialFocusItem: passwordField
    objectName: "archive-password-sheet"
    symbol: "lock.fill"
    tint: VeskPalette.indigo
    title: VeskText.get(isExport ? "Export Portable Archive" : "Import Portable Archive")
    subtitle: VeskText.get(isExport
        ? "The archive is sealed with this password. Keep it safe: it cannot be recovered."
        : "Enter the password the archive was sealed with.")
    isDirty: password.length > 0 || confirmation.length > 0
    isSaving: isWorking
    primaryObjectName: "archive-password-continue"
    primaryTitle: VeskText.get(isExport ? "Export" : "Import")
    primaryEnabled: password.length > 0 && problem.length === 0 && (!isExport || confirmation === password)
    onPrimaryClicked: {
        isWorking = true
        const done = ok => {
            sheet.isWorking = false
            if (ok)
                sheet.dismissed()
        }
        if (isExport && model && typeof model.exportProfileArchive === "function")
            model.exportProfileArchive(password, done)
        else if (!isExport && model && typeof model.importProfileArchive === "function")
            model.importProfileArchive(archiveURL, password, done)
        else
            isWorking = false
    }

    SheetTextField {
        id: passwordField
        objectName: "archive-password-field"
        width: parent.width
        secret: true
        placeholderText: VeskText.get("Password")
        onTextEdited: sheet.password = text
    }
    SheetTextField {
        objectName: "archive-password-confirmation"
        visible: sheet.isExport
        width: parent.width
        secret: true
        placeholderText: VeskText.get("Confirm password")
        onTextEdited: sheet.confirmation = text
    }
    VeskInlineMessage {
        objectName: "archive-password-problem"
        visible: sheet.problem.length > 0
        width: parent.width
        kind: "warning"
        isCompact: true
        text: sheet.problem
    }
    VeskInlineMessage {
        objectName: "archive-password-error"
        visible: !!(sheet.model && sheet.model.profileMessageIsError && sheet.model.profileMessage)
        width: parent.width
        kind: "failure"
        text: sheet.model && sheet.model.profileMessage ? sheet.model.profileMessage : ""
    }
}
