import QtQuick
import Corvane.Design
import Corvane.DesignCore

// What the window shows for a link handed to the application, over every
// gate (the privacy disclosure and the network setup too): the
// confirmation sheet of a subscription link while one waits for the
// user's word, and the alert for a link that was refused. The model (the
// application's profile library object, or a fixture) publishes
// pendingExternalSubscription ({ id, url, host } or null, written null
// when the sheet goes away) and externalSubscriptionLinkError (the reason,
// "" when none; written "" when the alert closes).
Item {
    id: presenter
    property var model
    readonly property var pending: model && model.pendingExternalSubscription ? model.pendingExternalSubscription : null
    // One sheet per request: a new request makes a new sheet.
    readonly property string requestKey: pending ? String(pending.id || pending.url || "request") : ""
    readonly property string linkError: model && model.externalSubscriptionLinkError
                                        ? String(model.externalSubscriptionLinkError) : ""
    readonly property bool isAlertPresented: linkError.length > 0
    // The sheet lives in the Profiles module; the window does not depend
    // on it at build time.
    property url sheetSource: "qrc:/qt/qml/Corvane/Profiles/ExternalSubscriptionSheet.qml"

    visible: requestKey.length > 0 || isAlertPresented

    // Whenever the sheet goes away nothing stays pending, so the same link
    // can be opened again.
    function closeSheet() {
        if (model && model.pendingExternalSubscription)
            model.pendingExternalSubscription = null
    }
    function closeAlert() {
        if (!model)
            return
        if (typeof model.dismissExternalSubscriptionLinkError === "function")
            model.dismissExternalSubscriptionLinkError()
        else
            model.externalSubscriptionLinkError = ""
    }

    Rectangle {
        objectName: "incoming-link-scrim"
        anchors.fill: parent
        visible: presenter.requestKey.length > 0
        color: VeskPalette.alpha("black", 0.3)
        MouseArea {
            anchors.fill: parent
            // A click beside the sheet closes it, except while it downloads.
            onClicked: {
                const sheet = sheetRepeater.count > 0 ? sheetRepeater.itemAt(0).item : null
                if (sheet && sheet.isConfirming)
                    return
                presenter.closeSheet()
            }
        }
        Repeater {
            id: sheetRepeater
            model: presenter.requestKey.length > 0 ? [presenter.requestKey] : []
            Loader {
                id: sheetLoader
                objectName: "incoming-link-sheet"
                anchors.centerIn: parent
                source: presenter.sheetSource
                onLoaded: {
                    item.model = Qt.binding(() => presenter.model)
                    item.takeFocus()
                }
                Connections {
                    target: sheetLoader.item
                    ignoreUnknownSignals: true
                    function onDismissed() {
                        presenter.closeSheet()
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "link-error-scrim"
        anchors.fill: parent
        visible: presenter.isAlertPresented
        color: VeskPalette.alpha("black", 0.25)
        MouseArea {
            anchors.fill: parent
        }
        FocusScope {
            id: alert
            objectName: "link-error-alert"
            anchors.centerIn: parent
            width: 300
            height: alertColumn.implicitHeight + 40
            focus: presenter.isAlertPresented
            Keys.onEscapePressed: presenter.closeAlert()
            Keys.onReturnPressed: presenter.closeAlert()
            Rectangle {
                anchors.fill: parent
                radius: 12
                color: VeskPalette.controlBackground
                border.color: VeskPalette.separator
            }
            Column {
                id: alertColumn
                x: 20
                y: 20
                width: parent.width - 40
                spacing: 10
                VeskStatusSymbol {
                    anchors.horizontalCenter: parent.horizontalCenter
                    symbol: "exclamationmark.triangle.fill"
                    color: VeskPalette.orange
                    size: 32
                }
                Text {
                    objectName: "link-error-title"
                    width: parent.width
                    text: WindowText.get("Cannot Open Subscription Link")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.headline, Font.DemiBold)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "link-error-message"
                    width: parent.width
                    text: presenter.linkError.length > 0 ? WindowText.get(presenter.linkError)
                                                         : WindowText.get("This Corvane link could not be opened safely.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.callout)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                Item { width: 1; height: 4 }
                WindowButton {
                    objectName: "link-error-ok"
                    anchors.horizontalCenter: parent.horizontalCenter
                    prominent: true
                    text: WindowText.get("OK")
                    onClicked: presenter.closeAlert()
                }
            }
        }
    }
    onIsAlertPresentedChanged: if (isAlertPresented) alert.forceActiveFocus()
}
