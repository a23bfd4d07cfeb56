import QtQuick
import Corvane.Design
import Corvane.DesignCore

// Across the top of the window while a new key is handed to the session's
// keyring: the desktop may answer with a prompt of its own (to create or
// unlock a keyring), and this says why it comes and what a cancel means.
Rectangle {
    id: banner
    objectName: "keyring-prompt-banner"
    implicitHeight: row.implicitHeight + 20
    // Opaque: it lies over the window's own content.
    color: VeskPalette.windowBackground
    Accessible.role: Accessible.AlertMessage
    Accessible.name: title.text

    Rectangle {
        anchors.fill: parent
        color: VeskPalette.quaternaryFill
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: VeskPalette.separator
    }
    Row {
        id: row
        x: 16
        width: parent.width - 32
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12
        VeskIconTile {
            id: tile
            symbol: "key.fill"
            color: VeskPalette.accent
            size: 26
            anchors.verticalCenter: parent.verticalCenter
        }
        Column {
            width: row.width - tile.width - row.spacing
            spacing: 2
            anchors.verticalCenter: parent.verticalCenter
            Text {
                id: title
                objectName: "keyring-prompt-title"
                width: parent.width
                wrapMode: Text.Wrap
                text: VeskText.get("Your desktop may ask for a keyring password")
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.subheadline, Font.DemiBold)
            }
            Text {
                objectName: "keyring-prompt-detail"
                width: parent.width
                wrapMode: Text.Wrap
                text: VeskText.get("Corvane keeps the key that encrypts your profiles in your keyring. If you cancel, the key is kept in a file that only your account can read.")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
            }
        }
    }
}
