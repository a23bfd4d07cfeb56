import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Proxies
import Corvane.Settings
import Corvane.Window

// The Privacy & Diagnostics tab: what the privacy disclosure promises (it
// is accepted in the main window), then the support diagnostics page.
VeskGlassForm {
    id: tab
    property var view

    objectName: "settings-privacy-form"
    title: VeskText.get("Privacy & Diagnostics")
    // Each showing of the tab starts with a fresh diagnostics page: no
    // report, no status line, no save pending.
    Component.onCompleted: {
        const diagnostics = tab.view.diagnosticsSource
        if (diagnostics && typeof diagnostics.startAfresh === "function")
            diagnostics.startAfresh()
    }

    // Once, until read: the keyring did not keep the keys, so they rest in
    // a file of this user's.
    VeskGlassFormSection {
        objectName: "settings-keys-in-file"
        visible: tab.view.keyringSource !== null && tab.view.keyringSource.showsKeysInFileNotice === true
        header: VeskText.get("Encryption Key")
        VeskInlineMessage {
            objectName: "settings-keys-in-file-message"
            kind: "warning"
            text: VeskText.get("Your keyring did not keep Corvane's key, so the key that encrypts your profiles is kept in a file that only your account can read. Your profiles stay encrypted. To use the keyring, set up a default keyring in your desktop's passwords settings.")
        }
        Item {
            implicitHeight: 28
            VeskBorderedButton {
                objectName: "settings-keys-in-file-ok"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: VeskText.get("OK")
                onClicked: tab.view.keyringSource.acknowledgeKeysInFile()
            }
        }
    }
    // The keyring's prompt was cancelled: Corvane does not raise it again
    // until the user asks here.
    VeskGlassFormSection {
        objectName: "settings-keyring-declined"
        visible: tab.view.keyringSource !== null && tab.view.keyringSource.isKeyringDeclined === true
        header: VeskText.get("Keyring")
        footer: VeskText.get("After its password prompt was cancelled, Corvane does not ask your keyring again: new keys are kept in a file that only your account can read. Use the keyring again and your desktop may show its prompt the next time Corvane keeps a key.")
        Item {
            implicitHeight: 28
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: VeskText.get("Keyring declined")
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.body)
            }
            VeskBorderedButton {
                objectName: "settings-keyring-ask-again"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: VeskText.get("Use Keyring Again")
                onClicked: tab.view.keyringSource.askKeyringAgain()
            }
        }
    }
    // What the privacy disclosure promises, reread at any time.
    PrivacyDisclosureView {
        model: tab.view.model
        isOnboarding: false
        isEmbedded: true
    }
    // The support diagnostics page, embedded as two sections of this form.
    SupportDiagnosticsView {
        id: support
        isEmbedded: true
        diagnostics: tab.view.diagnosticsSource
        tunnel: tab.view.model
        logViewer: tab.view.logViewerSource
        inventorySheet: Component {
            ProxyInventorySheet {
                onDismissed: support.isInventoryPresented = false
            }
        }
    }
}
