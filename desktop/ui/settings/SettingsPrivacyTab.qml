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
    title: VeskEnvironment.localized("Privacy & Diagnostics")
    // Each showing of the tab starts with a fresh diagnostics page: no
    // report, no status line, no save pending.
    Component.onCompleted: {
        const diagnostics = tab.view.diagnosticsSource
        if (diagnostics && typeof diagnostics.startAfresh === "function")
            diagnostics.startAfresh()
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
