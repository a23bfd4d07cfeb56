import QtQuick
import Corvane.Design
import Corvane.Settings

// The Privacy & Diagnostics tab: the privacy disclosure for information
// (no acceptance here) and the support diagnostics. Both pages belong to
// other parts of the application; until they are placed here this tab
// shows what the disclosure promises and where diagnostics are run.
VeskGlassForm {
    id: tab
    property var view

    objectName: "settings-privacy-form"
    title: VeskEnvironment.localized("Privacy & Diagnostics")

    VeskGlassFormSection {
        objectName: "settings-privacy-disclosure"
        header: VeskEnvironment.localized("Privacy")
        footer: VeskEnvironment.localized(tab.view.value("hasAcceptedPrivacyDisclosure", false)
            ? "You accepted how Corvane handles network data." : "Review how network data is handled before continuing")
        Text {
            objectName: "settings-privacy-summary"
            wrapMode: Text.Wrap
            text: VeskEnvironment.localized("Profiles, network traffic and DNS requests are handled on this computer. Corvane never uploads them, and diagnostics leave it only when you export them yourself.")
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.body)
        }
    }
    VeskGlassFormSection {
        objectName: "settings-diagnostics"
        header: VeskEnvironment.localized("Diagnostics")
        Text {
            wrapMode: Text.Wrap
            text: VeskEnvironment.localized("Run a connectivity check or export a diagnostic report from the main window's Overview.")
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.body)
        }
    }
}
