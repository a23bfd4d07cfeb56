import QtQuick
import Corvane.Design

// Confirms a subscription link that came from outside before anything is
// downloaded: the host, what confirming does, and Cancel (drops the
// request) or the confirm button (one download through the model).
ProfileSheet {
    id: sheet
    // The request under review: { id, url, host }.
    property var request: model && model.pendingExternalSubscription ? model.pendingExternalSubscription : ({})
    property bool isConfirming: false
    readonly property bool isRefreshing: !!(model && model.isRefreshingSubscription)
    readonly property bool canStart: !!(model && model.canStartProfileOperation)
    readonly property bool isConnectionUp: model && ["connecting", "connected", "recovering"].indexOf(model.state) >= 0

    objectName: "external-subscription-sheet"
    symbol: "globe"
    title: VeskText.get("Review Subscription Link")
    subtitle: VeskText.get("Corvane has not downloaded or changed anything yet.")
    tint: VeskPalette.teal
    isSaving: isConfirming
    inertWhileSaving: false
    primaryObjectName: "confirm-external-subscription"
    primaryTitle: VeskText.get(isConnectionUp ? "Download and Save" : "Download and Enable")
    primaryWorking: isConfirming || isRefreshing
    primaryEnabled: canStart && !isConfirming && !isRefreshing

    function cancel() {
        if (model)
            model.pendingExternalSubscription = null
        dismissed()
    }
    // Cancel never asks: nothing was edited.
    function requestCancel() {
        cancel()
    }
    onPrimaryClicked: {
        isConfirming = true
        if (model && typeof model.acceptExternalSubscription === "function")
            model.acceptExternalSubscription(request, ok => {
                if (ok)
                    sheet.dismissed()
                else
                    sheet.isConfirming = false
            })
    }

    Rectangle {
        objectName: "external-subscription-address"
        width: parent.width
        height: addressColumn.implicitHeight + 32
        radius: 8
        color: VeskPalette.alpha(VeskPalette.secondaryLabel, 0.1)
        Column {
            id: addressColumn
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 8
            Text {
                text: VeskText.get("Address")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption, Font.DemiBold)
            }
            MessageLine {
                objectName: "external-subscription-host"
                width: parent.width
                kind: "note"
                symbol: "lock.fill"
                text: sheet.request && sheet.request.host ? sheet.request.host : ""
            }
            Text {
                width: parent.width
                text: VeskText.get("Corvane will not access this address until you confirm.")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
                wrapMode: Text.Wrap
            }
        }
    }
    MessageLine {
        width: parent.width
        kind: "note"
        symbol: "shield.fill"
        text: VeskText.get("If you continue, Corvane will make one HTTPS request, validate the size and contents, store the subscription in encrypted profile storage, and activate it.")
    }
    VeskInlineMessage {
        objectName: "external-subscription-wait"
        visible: !sheet.canStart
        width: parent.width
        kind: "warning"
        text: VeskText.get("Wait for current profile operations to finish before importing.")
    }
    MessageLine {
        objectName: "external-subscription-connected-note"
        visible: sheet.canStart && sheet.isConnectionUp
        width: parent.width
        kind: "note"
        symbol: "checkmark"
        text: VeskText.get("The subscription will be downloaded and safely added to your profile library without interrupting your connection.")
    }
    MessageLine {
        objectName: "external-subscription-privacy-note"
        visible: sheet.canStart && !sheet.isConnectionUp && !(sheet.model && sheet.model.hasAcceptedPrivacyDisclosure)
        width: parent.width
        kind: "note"
        symbol: "shield.fill"
        text: VeskText.get("Confirming will accept the network privacy review and activate this subscription.")
    }
    VeskInlineMessage {
        objectName: "external-subscription-error"
        visible: !!(sheet.model && sheet.model.profileMessageIsError && sheet.model.profileMessage)
        width: parent.width
        kind: "failure"
        text: sheet.model && sheet.model.profileMessage ? sheet.model.profileMessage : ""
    }
}
