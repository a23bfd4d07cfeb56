import QtQuick
import Corvane.Design
import Corvane.DesignCore

// What the page shows for an empty library: the heading, three action
// cards (always enabled) and the badges, then the supported-formats note.
Column {
    id: empty
    objectName: "profiles-empty-state"
    spacing: 16
    signal action(string id)

    function tr(key) {
        return VeskText.get(key)
    }

    component Card: VeskPressableButton {
        id: card
        property string title
        property string subtitle
        property string symbol
        property color tint
        width: (cards.width - 32) / 3
        contentItem: VeskPanel {
            contentItem: Column {
                padding: 16
                spacing: 8
                Item {
                    width: card.width - 32
                    height: 34
                    VeskIconTile { symbol: card.symbol; color: card.tint; size: 34 }
                    VeskSymbol {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        name: "chevron.right"
                        color: VeskPalette.secondaryText
                        size: 12
                        width: 12
                        height: 12
                    }
                }
                Text {
                    width: card.width - 32
                    text: card.title
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.headline, Font.DemiBold)
                }
                Text {
                    width: card.width - 32
                    text: card.subtitle
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.caption)
                    wrapMode: Text.Wrap
                }
            }
        }
    }

    VeskPanel {
        width: empty.width
        contentItem: Column {
            padding: 20
            spacing: 20
            Column {
                width: empty.width - 40
                spacing: 12
                topPadding: 12
                VeskIconTile {
                    anchors.horizontalCenter: parent.horizontalCenter
                    symbol: "arrow.down.circle"
                    color: VeskPalette.orange
                    size: 56
                }
                Text {
                    objectName: "profiles-empty-title"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: empty.tr("No Profiles Added")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.title3, Font.Bold)
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(440, parent.width)
                    text: empty.tr("Add a subscription link or import a Skarn-compatible configuration to get started.")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.subheadline)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
            }
            Row {
                id: cards
                x: 8
                width: empty.width - 56
                spacing: 16
                Card {
                    objectName: "onboarding-subscription-card-button"
                    title: empty.tr("Add Subscription…")
                    subtitle: empty.tr("Import HTTPS subscription URL from your provider.")
                    symbol: "globe"
                    tint: VeskPalette.teal
                    onClicked: empty.action("add-subscription")
                }
                Card {
                    objectName: "onboarding-import-card-button"
                    title: empty.tr("Import Profile…")
                    subtitle: empty.tr("Supports Skarn-compatible YAML/JSON profiles.")
                    symbol: "arrow.down.circle"
                    tint: VeskPalette.orange
                    onClicked: empty.action("import-profile")
                }
                Card {
                    objectName: "onboarding-cloud-sync-card-button"
                    title: empty.tr("Cloud Sync…")
                    subtitle: empty.tr("Sync profiles through a folder your cloud client keeps in step.")
                    symbol: "arrow.triangle.2.circlepath"
                    tint: VeskPalette.blue
                    onClicked: empty.action("profiles-cloud-sync-button")
                }
            }
            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 20
                bottomPadding: 8
                Repeater {
                    model: [{ text: "Encrypted on this computer", symbol: "lock.fill" },
                            { text: "Skarn Compatible", symbol: "checkmark" },
                            { text: "Multi-Protocol", symbol: "bolt.fill" }]
                    Row {
                        required property var modelData
                        spacing: 5
                        VeskSymbol {
                            anchors.verticalCenter: parent.verticalCenter
                            name: modelData.symbol
                            color: VeskPalette.primaryText
                            size: 12
                            width: 12
                            height: 12
                        }
                        Text {
                            text: empty.tr(modelData.text)
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.caption, Font.Medium)
                        }
                    }
                }
            }
        }
    }
    VeskPanel {
        objectName: "profiles-supported-formats"
        width: empty.width
        contentItem: Row {
            padding: 16
            spacing: 12
            VeskIconTile { symbol: "list.bullet"; color: VeskPalette.orange; size: 34; anchors.verticalCenter: parent.verticalCenter }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: empty.width - 34 - 12 - 32
                spacing: 2
                Text {
                    text: empty.tr("Supported formats")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.headline, Font.DemiBold)
                }
                Text {
                    width: parent.width
                    text: empty.tr("Supports Skarn-compatible YAML/JSON profiles, HTTPS subscriptions, and common node links.")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.caption)
                    wrapMode: Text.Wrap
                }
            }
        }
    }
}
