import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.Profiles

// Imports nodes from pasted share links, one per line, as a new profile.
ProfileSheet {
    id: sheet
    property string text: ""
    property bool isImporting: false
    // The result line of the last paste or QR read.
    property string qrMessage: ""
    // What reads the clipboard; tests put a fake here.
    property var clipboard: ProfileClipboard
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
    // Added lines go after what the editor holds, unchanged.
    function appendLines(added) {
        area.text = area.text.length === 0 ? added : area.text + "\n" + added
    }
    function pasteFromClipboard() {
        const pasted = clipboard ? String(clipboard.text() || "") : ""
        if (pasted.trim().length === 0)
            return
        appendLines(pasted)
        qrMessage = ""
    }
    // The codes of one read: their texts joined by line breaks, and how
    // many there were.
    function applyQRPayloads(joined, count) {
        if (count === 0) {
            qrMessage = VeskEnvironment.localized("No QR code was found in the image.")
            return
        }
        appendLines(joined)
        qrMessage = VeskEnvironment.localizedFormat("Read %lld QR codes.", [count])
    }
    function chooseImage() {
        if (model && typeof model.chooseQRImage === "function")
            model.chooseQRImage((joined, count) => sheet.applyQRPayloads(joined, count))
    }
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
    Row {
        width: parent.width
        spacing: 8
        SheetButton {
            objectName: "share-link-paste"
            text: VeskEnvironment.localized("Paste")
            systemImage: "doc.on.doc"
            onClicked: sheet.pasteFromClipboard()
        }
        SheetButton {
            objectName: "share-link-choose-image"
            visible: !!(sheet.model && typeof sheet.model.chooseQRImage === "function")
            text: VeskEnvironment.localized("Choose QR Code Image\u2026")
            onClicked: sheet.chooseImage()
        }
        Text {
            objectName: "share-link-qr-message"
            anchors.verticalCenter: parent.verticalCenter
            visible: sheet.qrMessage.length > 0
            text: sheet.qrMessage
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption)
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
