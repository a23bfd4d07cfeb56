import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Settings
import Corvane.Window

// The Privacy & Diagnostics tab: what the privacy disclosure promises (it
// is accepted in the main window), then the support diagnostics page.
VeskGlassForm {
    id: tab
    property var view
    readonly property bool accepted: !!tab.view.value("hasAcceptedPrivacyDisclosure", false)
    // The full privacy disclosure starts closed each time the tab is shown.
    property bool showsCommitments: false

    objectName: "settings-privacy-form"
    title: VeskEnvironment.localized("Privacy & Diagnostics")

    VeskGlassFormSection {
        objectName: "settings-privacy-disclosure"
        header: VeskEnvironment.localized("Privacy")
        Item {
            id: commitments
            width: parent ? parent.width : 0
            height: Math.max(26, commitmentTexts.implicitHeight) + 4
            Accessible.role: Accessible.Grouping
            Accessible.name: VeskEnvironment.localized("Privacy commitments")
            VeskIconTile {
                id: commitmentsTile
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                symbol: "lock.shield"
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
                    text: VeskEnvironment.localized("Privacy commitments")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.body)
                }
                Text {
                    objectName: "settings-privacy-summary"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: VeskEnvironment.localized("Privacy commitments summary")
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
                objectName: tab.accepted ? "privacy-consent-accepted" : "privacy-consent-missing"
                VeskSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: tab.accepted
                    name: "checkmark"
                    color: VeskPalette.readable(VeskPalette.green)
                    size: 13
                    width: 13
                    height: 13
                }
                Text {
                    objectName: "privacy-consent-status"
                    anchors.verticalCenter: parent.verticalCenter
                    text: VeskEnvironment.localized(tab.accepted ? "Accepted" : "Not accepted")
                    color: tab.accepted ? VeskPalette.primaryText : VeskPalette.secondaryText
                    font: VeskType.font(VeskType.callout)
                }
            }
            VeskBorderedButton {
                id: showCommitments
                objectName: "privacy-commitments-show"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: VeskEnvironment.localized("Show…")
                onClicked: tab.showsCommitments = true
            }
            // The full disclosure, over the whole window.
            T.Popup {
                id: commitmentsSheet
                objectName: "privacy-commitments-sheet"
                parent: T.Overlay.overlay
                modal: true
                visible: tab.showsCommitments
                onClosed: tab.showsCommitments = false
                x: parent ? Math.round((parent.width - width) / 2) : 0
                y: parent ? Math.round((parent.height - height) / 2) : 0
                width: parent ? Math.min(900, Math.max(Math.min(560, parent.width), parent.width - 40)) : 680
                height: parent ? Math.min(760, Math.max(Math.min(480, parent.height), parent.height - 40)) : 600
                padding: 0
                background: Rectangle { radius: 12; color: VeskPalette.windowBackground; border.width: 1; border.color: VeskPalette.separator }
                contentItem: Loader {
                    active: tab.showsCommitments
                    sourceComponent: PrivacyDisclosureView {
                        model: tab.view.model
                        isOnboarding: false
                        isSheet: true
                        onDone: tab.showsCommitments = false
                    }
                }
            }
        }
    }
    // The support diagnostics page, embedded as two sections of this form.
    SupportDiagnosticsView {
        isEmbedded: true
        diagnostics: tab.view.diagnosticsSource
        tunnel: tab.view.model
        logViewer: tab.view.logViewerSource
    }
}
