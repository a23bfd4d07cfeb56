import QtQuick
import Corvane.Design
import Corvane.Profiles

// Adds a subscription by its HTTPS address. The address never keeps
// surrounding blanks; Paste takes the clipboard's text; on opening with an
// empty field a clipboard text beginning with "https://" is taken. The
// sheet closes when the download succeeds and shows the model's message
// otherwise.
ProfileSheet {
    id: sheet
    property string urlText: ""
    // What reads the clipboard (a text() function); tests put a fake here.
    property var clipboard: ProfileClipboard
    readonly property string trimmedURL: urlText.trim()
    readonly property bool isRefreshing: !!(model && model.isRefreshingSubscription)
    readonly property bool isConnectionUp: model && ["connecting", "connected", "recovering"].indexOf(model.state) >= 0

    initialFocusItem: field
    objectName: "subscription-editor-sheet"
    symbol: "globe"
    title: VeskText.get("Add Profile Subscription")
    subtitle: VeskText.get("Paste the HTTPS address supplied by your trusted provider.")
    tint: VeskPalette.teal
    isDirty: urlText.length > 0
    isSaving: isRefreshing
    primaryObjectName: "activate-subscription-button"
    primaryTitle: VeskText.get(isConnectionUp ? "Download and Save" : "Download and Activate")
    primaryEnabled: trimmedURL.length > 0 && !isRefreshing && !!(model && model.hasAcceptedPrivacyDisclosure)
                    && !!(model && model.canStartProfileOperation)

    function paste() {
        const text = clipboard ? String(clipboard.text() || "").trim() : ""
        if (text.length > 0)
            urlText = text
    }
    onUrlTextChanged: {
        const trimmed = urlText.trim()
        if (trimmed !== urlText)
            urlText = trimmed
        if (field.text !== urlText)
            field.text = urlText
    }
    onPrimaryClicked: {
        if (model && typeof model.downloadSubscription === "function")
            model.downloadSubscription(urlText, ok => { if (ok) sheet.dismissed() })
    }
    Component.onCompleted: {
        field.text = urlText
        if (urlText.length === 0 && clipboard) {
            const text = String(clipboard.text() || "").trim()
            if (text.toLowerCase().startsWith("https://"))
                urlText = text
        }
    }

    Row {
        width: parent.width
        spacing: 8
        SheetTextField {
            id: field
            objectName: "subscription-url-field"
            width: parent.width - pasteButton.width - 8
            placeholderText: VeskText.get("HTTPS subscription URL")
            onTextEdited: sheet.urlText = text
        }
        SheetButton {
            id: pasteButton
            objectName: "subscription-paste-button"
            text: VeskText.get("Paste")
            systemImage: "doc.on.doc"
            onClicked: sheet.paste()
        }
    }
    MessageLine {
        objectName: "subscription-result-message"
        visible: !!(sheet.model && sheet.model.profileMessage)
        width: parent.width
        text: sheet.model && sheet.model.profileMessage ? sheet.model.profileMessage : ""
        isError: !!(sheet.model && sheet.model.profileMessageIsError)
    }
    MessageLine {
        width: parent.width
        kind: "note"
        symbol: "lock.fill"
        text: VeskText.get("The address is stored inside the encrypted profile. Downloads are size-limited and validated before activation.")
    }
}
