import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Window

// The first steps while no profile exists: add a subscription, import a
// profile, or bring the library in from a synced folder. The page that
// shows the card opens the sheet or the dialog of each.
Item {
    id: card
    objectName: "overview-empty-profile-card"
    implicitHeight: column.implicitHeight
    height: implicitHeight
    signal addSubscription()
    signal importProfile()
    signal cloudSync()

    Rectangle { anchors.fill: parent; radius: 18; color: VeskPalette.panelFill }
    Column {
        id: column
        width: parent.width
        padding: 20
        spacing: 12
        Row {
            spacing: 14
            VeskIconTile { symbol: "doc.text.fill"; color: VeskPalette.orange; size: 36 }
            Column {
                spacing: 3
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    text: WindowText.get("Add a profile to get started")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.headline, Font.DemiBold)
                }
                Text {
                    width: column.width - 100
                    text: WindowText.get("Corvane routes traffic with the proxies and rules of a profile. Add a subscription or import a profile file.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.subheadline)
                    wrapMode: Text.Wrap
                }
            }
        }
        Row {
            spacing: 10
            leftPadding: 50
            WindowButton {
                objectName: "onboarding-add-subscription"
                prominent: true
                text: WindowText.get("Add Subscription")
                onClicked: card.addSubscription()
            }
            WindowButton {
                objectName: "onboarding-import-profile"
                text: WindowText.get("Import Profile")
                onClicked: card.importProfile()
            }
            WindowButton {
                objectName: "onboarding-cloud-sync"
                text: WindowText.get("Cloud Sync")
                onClicked: card.cloudSync()
            }
        }
    }
}
