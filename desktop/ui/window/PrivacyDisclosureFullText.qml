import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The privacy disclosure's full text: what Corvane does and does not do
// with the user's data, as the first first-run page (the consent gate) or
// as the sheet the settings open.
OnboardingPage {
    id: view
    objectName: "privacy-disclosure"
    property var model: typeof tunnelManager !== "undefined" ? tunnelManager : null
    property bool isOnboarding: true
    property bool isSheet: false
    readonly property bool isAccepted: !!(model && model.hasAcceptedPrivacyDisclosure)
    signal accepted()
    signal done()

    pageIndex: isSheet ? -1 : 0
    pageCount: 3
    title: WindowText.get("Private by default")
    lead: WindowText.get("Corvane does one thing: forward your traffic by your rules.")
    footnote: WindowText.get("Subscription updates contact your provider; rule updates come from public sources after you connect.")
              + " " + WindowText.get("Only import subscriptions from providers you trust.")
    illustration: OnboardingPrivacyIllustration {}

    OnboardingCard {
        width: parent.width
        OnboardingCardRow {
            objectName: "privacy-onDevice"
            rowID: "onDevice"
            symbol: "laptopcomputer"
            title: WindowText.get("On this Mac")
            detail: WindowText.get("Routing decisions happen on your Mac.")
        }
        OnboardingCardRow {
            objectName: "privacy-nothingReported"
            rowID: "nothingReported"
            symbol: "antenna.radiowaves.left.and.right.slash"
            title: WindowText.get("Nothing reported")
            detail: WindowText.get("Connection and traffic stats stay here.")
        }
        OnboardingCardRow {
            objectName: "privacy-noAds"
            rowID: "noAds"
            symbol: "eye.slash"
            title: WindowText.get("No ads")
            detail: WindowText.get("No profiling and no trackers.")
        }
        OnboardingCardRow {
            objectName: "privacy-neverSold"
            rowID: "neverSold"
            symbol: "tag.slash"
            title: WindowText.get("Never sold")
            detail: WindowText.get("Your network data is never sold.")
        }
        OnboardingCardRow {
            objectName: "privacy-data-flow"
            symbol: "arrow.triangle.branch"
            title: WindowText.get("Your proxy and DNS")
            detail: WindowText.get("They forward your traffic and queries, and can see your IP address.")
        }
    }

    actions: [
        Column {
            visible: view.isOnboarding && !view.isSheet && !view.isAccepted
            spacing: 8
            WindowButton {
                objectName: "privacy-consent-button"
                anchors.horizontalCenter: parent.horizontalCenter
                large: true
                prominent: true
                text: WindowText.get("Agree and Continue")
                Accessible.description: WindowText.get("Nothing is configured or connected until you continue.")
                onClicked: view.accepted()
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: WindowText.get("Nothing is configured or connected until you continue.")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
                Accessible.ignored: true
            }
        },
        Row {
            visible: view.isSheet
            spacing: 16
            Text {
                objectName: view.isAccepted ? "privacy-consent-accepted" : "privacy-consent-missing"
                text: view.isAccepted ? WindowText.get("Accepted") : WindowText.get("Not accepted")
                color: view.isAccepted ? VeskPalette.primaryText : VeskPalette.secondaryText
                font: VeskType.font(VeskType.callout)
                anchors.verticalCenter: parent.verticalCenter
            }
            WindowButton {
                objectName: "privacy-sheet-done"
                large: true
                prominent: true
                text: WindowText.get("Done")
                onClicked: view.done()
            }
        }
    ]
}
