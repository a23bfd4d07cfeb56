import QtQuick
import QtQuick.Templates as T
import Corvane.Design

// Imports nodes from pasted share links, one per line, as a new profile.
ProfileSheet {
    id: sheet
    property string text: ""
    property bool isImporting: false
    readonly property int linkCount: text.split("\n").filter(line => line.trim().length > 0).length

    initialFocusItem: area
    objectName: "share-link-import-sheet"
    symbol: "list.bullet"
    tint: VeskPalette.indigo
    title: VeskEnvironment.localized("Import Node Links")
    subtitle: VeskEnvironment.localized("Paste share links, one per line. Links that cannot be read are skipped.")
    isDirty: text.trim().length > 0
    isSaving: isImporting
    primaryObjectName: "share-link-import-button"
    primaryTitle: VeskEnvironment.localized("Import")
    primaryEnabled: linkCount > 0 && !!(model && model.hasAcceptedPrivacyDisclosure && model.canStartProfileOperation)
    onPrimaryClicked: {
        isImporting = true
        if (model && typeof model.importShareLinks === "function")
            model.importShareLinks(text, ok => {
                sheet.isImporting = false
                if (ok)
                    sheet.dismissed()
            })
        else
            isImporting = false
    }

    Rectangle {
        width: parent.width
        height: 140
        radius: 5
        color: VeskPalette.textBackground
        border.color: VeskPalette.separator
        T.TextArea {
            id: area
            objectName: "share-link-text"
            anchors.fill: parent
            padding: 8
            wrapMode: TextEdit.WrapAnywhere
            font: VeskType.font(VeskType.callout, Font.Normal, true)
            color: VeskPalette.primaryText
            placeholderText: "vless://… ss://… trojan://…"
            placeholderTextColor: VeskPalette.mutedText
            onTextChanged: sheet.text = text
        }
    }
    MessageLine {
        objectName: "share-link-result"
        visible: !!(sheet.model && sheet.model.profileMessage)
        width: parent.width
        text: sheet.model && sheet.model.profileMessage ? sheet.model.profileMessage : ""
        isError: !!(sheet.model && sheet.model.profileMessageIsError)
    }
}
