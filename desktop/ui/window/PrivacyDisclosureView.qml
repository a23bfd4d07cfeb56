import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// The privacy disclosure in its three places: the first first-run page
// (the consent gate), the full text again as a sheet, and, embedded in the
// settings' form, one row with the consent status whose "Show…" opens that
// sheet. Embedded wins over the other two.
Item {
    id: view
    property var model: typeof tunnelManager !== "undefined" ? tunnelManager : null
    property bool isOnboarding: true
    property bool isEmbedded: false
    property bool isSheet: false
    property bool showsCommitments: false
    readonly property bool isAccepted: !!(model && model.hasAcceptedPrivacyDisclosure)
    readonly property bool isFormSection: isEmbedded
    signal accepted()
    signal done()

    width: parent ? parent.width : implicitWidth
    implicitWidth: 560
    implicitHeight: isEmbedded ? embedded.implicitHeight : fullText.implicitHeight

    PrivacyDisclosureFullText {
        id: fullText
        visible: !view.isEmbedded
        anchors.fill: parent
        model: view.model
        isOnboarding: view.isOnboarding
        isSheet: view.isSheet
        onAccepted: view.accepted()
        onDone: view.done()
    }
    Item {
        id: embedded
        visible: view.isEmbedded
        width: view.width
        implicitHeight: privacySection.implicitHeight
        VeskGlassFormSection {
            id: privacySection
            width: embedded.width
            objectName: "settings-privacy-disclosure"
            header: WindowText.get("Privacy")
            Item {
                id: commitments
                width: parent ? parent.width : 0
                height: Math.max(26, commitmentTexts.implicitHeight) + 4
                Accessible.role: Accessible.Grouping
                Accessible.name: WindowText.get("Privacy commitments")
                VeskIconTile {
                    id: commitmentsTile
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "checkmark.shield.fill"
                    color: VeskPalette.blue
                    size: 26
                }
                Column {
                    id: commitmentTexts
                    anchors.left: commitmentsTile.right
                    anchors.leftMargin: 12
                    anchors.right: consentStatus.left
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    Text {
                        objectName: "privacy-commitments-title"
                        width: parent.width
                        text: WindowText.get("Privacy commitments")
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.body)
                    }
                    Text {
                        objectName: "settings-privacy-summary"
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: WindowText.get("Privacy commitments summary")
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.caption)
                    }
                }
                Row {
                    id: consentStatus
                    anchors.right: showCommitments.left
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    objectName: view.isAccepted ? "privacy-consent-accepted" : "privacy-consent-missing"
                    VeskSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: view.isAccepted
                        name: "checkmark.seal.fill"
                        color: VeskPalette.readable(VeskPalette.green)
                        size: 13
                        width: 13
                        height: 13
                    }
                    Text {
                        objectName: "privacy-consent-status"
                        anchors.verticalCenter: parent.verticalCenter
                        text: WindowText.get(view.isAccepted ? "Accepted" : "Not accepted")
                        color: view.isAccepted ? VeskPalette.primaryText : VeskPalette.secondaryText
                        font: VeskType.font(VeskType.callout)
                    }
                }
                VeskBorderedButton {
                    id: showCommitments
                    objectName: "privacy-commitments-show"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: WindowText.get("Show…")
                    onClicked: view.showsCommitments = true
                }
                // The full disclosure, over the whole window.
                T.Popup {
                    id: commitmentsSheet
                    objectName: "privacy-commitments-sheet"
                    parent: T.Overlay.overlay
                    modal: true
                    visible: view.showsCommitments
                    onClosed: view.showsCommitments = false
                    x: parent ? Math.round((parent.width - width) / 2) : 0
                    y: parent ? Math.round((parent.height - height) / 2) : 0
                    width: parent ? Math.min(900, Math.max(Math.min(560, parent.width), parent.width - 40)) : 680
                    height: parent ? Math.min(760, Math.max(Math.min(480, parent.height), parent.height - 40)) : 600
                    padding: 0
                    background: Rectangle { radius: 12; color: VeskPalette.windowBackground; border.width: 1; border.color: VeskPalette.separator }
                    contentItem: Loader {
                        active: view.showsCommitments
                        sourceComponent: PrivacyDisclosureFullText {
                            model: view.model
                            isOnboarding: false
                            isSheet: true
                            onDone: view.showsCommitments = false
                        }
                    }
                }
            }
        }
    }
}
