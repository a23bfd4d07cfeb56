import QtQuick
import Corvane.Design

// Renames a profile; Save is open once the trimmed name is not empty, and
// the name is saved exactly as typed.
ProfileSheet {
    id: sheet
    property var profile: model && model.profiles && model.profiles.length > 0 ? model.profiles[0] : ({})
    readonly property string originalName: profile && profile.name ? profile.name : ""
    property string name: originalName
    property bool saving: false
    property bool saveFailed: false

    initialFocusItem: nameField
    objectName: "profile-rename-sheet"
    symbol: "pencil"
    title: VeskText.get("Rename Profile")
    subtitle: VeskText.get("Choose a short name that is easy to recognize in the tray menu.")
    tint: VeskPalette.orange
    isDirty: name !== originalName
    isSaving: saving
    primaryObjectName: "profile-rename-save"
    primaryEnabled: name.trim().length > 0
    onPrimaryClicked: {
        if (saving)
            return
        saving = true
        saveFailed = false
        if (model && typeof model.renameProfile === "function") {
            model.renameProfile(profile.id, name, ok => {
                sheet.saving = false
                if (ok)
                    sheet.dismissed()
                else
                    sheet.saveFailed = true
            })
        } else {
            saving = false
        }
    }

    SheetTextField {
        id: nameField
        objectName: "profile-name-field"
        width: parent.width
        placeholderText: VeskText.get("Profile name")
        text: sheet.name
        onTextEdited: sheet.name = text
    }
    VeskInlineMessage {
        objectName: "profile-rename-failure"
        visible: sheet.saveFailed
        width: parent.width
        kind: "failure"
        text: sheet.model && sheet.model.profileMessage ? sheet.model.profileMessage
                                                        : VeskText.get("Could not save the profile. Try again.")
    }
}
