import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.Panel
import Corvane.DesignCore

// The whole panel while the connection controls are locked: the privacy
// disclosure is not yet accepted, or the network setup is not finished.
// Its button brings the main window forward, where both are done.
Column {
    id: section
    property bool hasAcceptedPrivacyDisclosure: false
    signal openMainWindow()
    signal quit()

    objectName: "menu-setup-required"
    width: parent ? parent.width : 380

    Item {
        width: section.width
        height: 44 + 32
        CorvaneBrandTile {
            id: brand
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            size: 44
            isActive: false
        }
        Column {
            anchors.left: brand.right
            anchors.leftMargin: 12
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
            Text {
                objectName: "menu-setup-title"
                text: VeskText.get(section.hasAcceptedPrivacyDisclosure ? "Network setup required"
                                                                                      : "Privacy review required")
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.headline, Font.DemiBold)
            }
            Text {
                text: VeskText.get("Connection controls are locked")
                color: VeskPalette.mutedText
                font: VeskType.font(VeskType.caption)
            }
        }
    }
    Rectangle { width: section.width; height: 1; color: VeskPalette.separator }
    Column {
        x: 16
        width: section.width - 32
        topPadding: 16
        bottomPadding: 16
        spacing: 12
        Text {
            objectName: "menu-setup-explanation"
            width: parent.width
            text: VeskText.get(section.hasAcceptedPrivacyDisclosure
                ? "Finish granting the network permissions in the main window before connecting."
                : "Review how profiles, network traffic, and DNS requests are handled before Corvane creates a network extension configuration.")
            color: VeskPalette.mutedText
            font: VeskType.font(VeskType.subheadline)
            wrapMode: Text.Wrap
        }
        T.Button {
            id: review
            objectName: "menu-privacy-review-button"
            width: parent.width
            height: 34
            text: VeskText.get(section.hasAcceptedPrivacyDisclosure ? "Continue Setup" : "Review Network Privacy")
            onClicked: section.openMainWindow()
            opacity: pressed ? 0.85 : 1
            background: Rectangle { radius: 8; color: VeskPalette.accent }
            contentItem: Row {
                spacing: 6
                Item { width: (review.width - (lockSymbol.visible ? lockSymbol.width + 6 : 0) - label.implicitWidth) / 2 - 6; height: 1 }
                VeskSymbol {
                    id: lockSymbol
                    visible: !section.hasAcceptedPrivacyDisclosure
                    anchors.verticalCenter: parent.verticalCenter
                    name: "lock.shield"
                    color: "white"
                    size: VeskType.symbolBox(VeskType.body)
                    width: size
                    height: size
                }
                Text {
                    id: label
                    objectName: "menu-privacy-review-button-label"
                    anchors.verticalCenter: parent.verticalCenter
                    text: review.text
                    color: "white"
                    font: VeskType.font(VeskType.body, Font.Medium)
                }
            }
        }
    }
    Rectangle { width: section.width; height: 1; color: VeskPalette.separator }
    Item {
        width: section.width
        height: quitButton.implicitHeight + 32
        T.Button {
            id: quitButton
            objectName: "menu-setup-quit"
            implicitWidth: implicitContentWidth
            implicitHeight: implicitContentHeight
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: VeskText.get("Quit")
            onClicked: section.quit()
            contentItem: Text {
                text: quitButton.text
                color: VeskPalette.readable(VeskPalette.accent)
                font: VeskType.font(VeskType.body)
            }
            background: Item {}
        }
    }
}
