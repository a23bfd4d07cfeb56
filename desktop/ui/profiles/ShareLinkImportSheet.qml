import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.Profiles

// Imports nodes from pasted share links, one per line, as a new profile.
ProfileSheet {
    id: sheet
    property string text: ""
    property bool isImporting: false
    property bool isScanningScreen: false
    // The result line of the last paste or QR read.
    property string qrMessage: ""
    // What reads the clipboard; tests put a fake here.
    property var clipboard: ProfileClipboard
    readonly property int linkCount: text.split("\n").filter(line => line.trim().length > 0).length

    initialFocusItem: area
    objectName: "share-link-import-sheet"
    cancelObjectName: "share-link-cancel"
    symbol: "list.bullet"
    tint: VeskPalette.indigo
    title: VeskText.get("Import Node Links")
    subtitle: VeskText.get("Paste share links, one per line. Links that cannot be read are skipped.")
    isDirty: text.trim().length > 0
    isSaving: isImporting
    primaryObjectName: "share-link-import-button"
    primaryTitle: VeskText.get("Import")
    primaryEnabled: linkCount > 0 && !!(model && model.hasAcceptedPrivacyDisclosure && model.canStartProfileOperation)
    // Added lines go after what the editor holds, unchanged.
    function appendLines(added) {
        area.text = area.text.length === 0 ? added : area.text + "\n" + added
    }
    // Text first; without text an image on the clipboard is read for its
    // QR codes; with neither nothing happens.
    function pasteFromClipboard() {
        const pasted = clipboard ? String(clipboard.text() || "") : ""
        if (pasted.trim().length > 0) {
            appendLines(pasted)
            qrMessage = ""
            return
        }
        const image = clipboard && typeof clipboard.imageData === "function" ? clipboard.imageData() : null
        if (image && image.byteLength > 0)
            readImageData(image)
    }
    function readImageData(data) {
        if (model && typeof model.readQRImageData === "function")
            model.readQRImageData(data, (joined, count) => sheet.applyQRPayloads(joined, count))
    }
    // The first dropped item only: a file is read as an image, else the
    // image itself; anything else is refused.
    function imageFormat(formats) {
        const known = ["image/png", "image/jpeg", "image/bmp", "image/gif", "image/webp"]
        for (const format of formats || []) {
            if (known.indexOf(format) >= 0)
                return format
        }
        return ""
    }
    function canTakeDrop(drop) {
        return (drop.hasUrls && drop.urls.length > 0) || imageFormat(drop.formats).length > 0
    }
    function handleDrop(drop) {
        if (!model)
            return false
        if (drop.hasUrls && drop.urls.length > 0) {
            if (typeof model.readQRImageFile !== "function")
                return false
            model.readQRImageFile(drop.urls[0], (joined, count) => sheet.applyQRPayloads(joined, count))
            return true
        }
        const format = imageFormat(drop.formats)
        if (format.length === 0 || typeof model.readQRImageData !== "function")
            return false
        readImageData(drop.getDataAsArrayBuffer(format))
        return true
    }
    // The codes of one read: their texts joined by line breaks, and how
    // many there were.
    function applyQRPayloads(joined, count) {
        if (count === 0) {
            qrMessage = VeskText.get("No QR code was found in the image.")
            return
        }
        appendLines(joined)
        qrMessage = VeskText.format("Read %lld QR codes.", [count])
    }
    // The screens' codes; a session that allows no capture says so and the
    // button comes back.
    function startScreenScan() {
        if (!model || typeof model.scanScreenForQRCodes !== "function")
            return
        isScanningScreen = true
        model.scanScreenForQRCodes((joined, count) => {
            sheet.isScanningScreen = false
            sheet.applyQRPayloads(joined, count)
        }, () => {
            sheet.isScanningScreen = false
            sheet.qrMessage = VeskText.get("This session does not let Corvane capture the screen. Screen scans work in X11 sessions; otherwise save the QR code as an image and choose it.")
        })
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
            onTextChanged: sheet.text = text
        }
        // The template's editor draws no placeholder of its own.
        Text {
            objectName: "share-link-placeholder"
            x: 12
            y: 12
            visible: area.text.length === 0
            text: "vless://…\nhy2://…"
            color: VeskPalette.mutedText
            font: area.font
        }
        DropArea {
            objectName: "share-link-drop"
            anchors.fill: parent
            onEntered: drag => drag.accepted = sheet.canTakeDrop(drag)
            onDropped: drop => {
                if (sheet.handleDrop(drop))
                    drop.acceptProposedAction()
                else
                    drop.accepted = false
            }
        }
    }
    Row {
        width: parent.width
        spacing: 8
        SheetButton {
            objectName: "share-link-paste"
            text: VeskText.get("Paste")
            systemImage: "doc.on.doc"
            onClicked: sheet.pasteFromClipboard()
        }
        SheetButton {
            objectName: "share-link-choose-image"
            visible: !!(sheet.model && typeof sheet.model.chooseQRImage === "function")
            text: VeskText.get("Choose QR Code Image\u2026")
            onClicked: sheet.chooseImage()
        }
        SheetButton {
            objectName: "share-link-scan-screen"
            visible: !!(sheet.model && sheet.model.canScanScreen)
            text: VeskText.get("Scan Screen")
            isWorking: sheet.isScanningScreen
            enabled: !sheet.isScanningScreen
            onClicked: sheet.startScreenScan()
        }
        Text {
            objectName: "share-link-qr-message"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(80, parent.width - x)
            wrapMode: Text.Wrap
            visible: sheet.qrMessage.length > 0
            text: sheet.qrMessage
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption)
        }
    }
    Text {
        width: parent.width
        text: VeskText.get("Links are parsed on this computer; Corvane does not contact any of the servers until you connect.")
        color: VeskPalette.secondaryText
        font: VeskType.font(VeskType.caption)
        wrapMode: Text.Wrap
    }
    // Only a failure shows here: a successful import closes the sheet.
    MessageLine {
        objectName: "share-link-result"
        visible: !!(sheet.model && sheet.model.profileMessage && sheet.model.profileMessageIsError)
        width: parent.width
        text: sheet.model && sheet.model.profileMessage ? sheet.model.profileMessage : ""
        isError: !!(sheet.model && sheet.model.profileMessageIsError)
    }
}
