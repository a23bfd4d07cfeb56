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
