import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Window

// The main window's content: the privacy disclosure until it is accepted,
// then the network setup until it is done, then the working window (the
// sidebar and the selected section's page, made anew on every section
// change), with the command palette over it.
Rectangle {
    id: root
    objectName: "corvane-semantic-root"
    // The application's TunnelManager, or a fixture of the same shape.
    property var model: typeof tunnelManager !== "undefined" ? tunnelManager : null
    // Every new window content starts on Overview; "" is no selection
    // (Overview shows, no row is highlighted).
    property string selectedSection: "overview"
    property bool isCommandPalettePresented: false
    // Incoming links are the profile library's (the application's object
    // for it, or the fixture itself).
    property var linkModel: model && model.profileLibrary ? model.profileLibrary : model

    readonly property bool privacyAccepted: !!(model && model.hasAcceptedPrivacyDisclosure)
    readonly property bool setupRequired: !!(model && model.isNetworkSetupRequired)
    // "privacy", "setup" or "main".
    readonly property string gate: !privacyAccepted ? "privacy" : setupRequired ? "setup" : "main"
    readonly property string shownSection: selectedSection.length > 0 ? selectedSection : "overview"
    // The update banner: an available version the user has not dismissed
    // (compared exactly). The sidebar's dot follows the availability alone.
    readonly property string availableUpdateVersion: model && model.availableUpdateVersion
                                                     ? String(model.availableUpdateVersion) : ""
    readonly property bool showsUpdateBanner: availableUpdateVersion.length > 0
                                              && availableUpdateVersion !== (model && model.dismissedUpdateVersion
                                                                             ? String(model.dismissedUpdateVersion) : "")

    width: 960
    height: 680
    implicitWidth: 780
    implicitHeight: 560
    color: VeskPalette.windowBackground
    Accessible.name: WindowText.get("Corvane application content")

    // The single way the selection changes. With unsaved edits in an
    // editor of the page, the change waits for the user's word.
    function select(section) {
        if (section === selectedSection)
            return
        if (section !== "" && !AppSections.isSection(section))
            return
        if (VeskUnsavedEdits.hasUnsavedEdits) {
            pendingLeave = { section: section }
            return
        }
        selectedSection = section
    }
    // Whether the window may close now; with unsaved edits it asks first
    // and emits closeConfirmed once they are discarded.
    function mayClose() {
        if (!VeskUnsavedEdits.hasUnsavedEdits)
            return true
        pendingLeave = { close: true }
        return false
    }
    signal closeConfirmed()
    // What waits for the discard prompt: { section } or { close: true }.
    property var pendingLeave: null
    function call(name) {
        if (model && typeof model[name] === "function")
            model[name].apply(model, Array.prototype.slice.call(arguments, 1))
    }

    Connections {
        target: WindowNavigation
        function onSectionRequested(object) {
            if (AppSections.isSection(object))
                root.select(object)
        }
        function onCommandPaletteToggled() {
            root.isCommandPalettePresented = !root.isCommandPalettePresented
        }
    }

    // Ctrl+1 ... Ctrl+6 post a section request, Ctrl+Shift+P the palette toggle.
    Repeater {
        model: AppSections.order
        Item {
            required property string modelData
            required property int index
            Shortcut {
                sequence: "Ctrl+" + (index + 1)
                context: Qt.WindowShortcut
                onActivated: WindowNavigation.requestSection(modelData)
            }
        }
    }
    Shortcut {
        sequence: "Ctrl+Shift+P"
        context: Qt.WindowShortcut
        onActivated: WindowNavigation.toggleCommandPalette()
    }

    // Below the keyring banner while it shows: it covers none of the
    // window (the sidebar's "Corvane · Not connected" header stays in view).
    Loader {
        id: gateLoader
        objectName: "content-gate"
        y: keyringSlot.height
        width: parent.width
        height: parent.height - y
        sourceComponent: root.gate === "privacy" ? privacyGate : root.gate === "setup" ? setupGate : workingWindow
        onLoaded: {
            if (VeskEnvironment.reduceMotion)
                return
            item.opacity = 0
            gateFade.restart()
        }
        NumberAnimation {
            id: gateFade
            target: gateLoader.item
            property: "opacity"
            to: 1
            duration: VeskMotion.standardSpring.duration
            easing: VeskMotion.standardSpring.easing
        }
    }

    Component {
        id: privacyGate
        PrivacyDisclosureView {
            model: root.model
            isOnboarding: true
            onAccepted: root.call("acceptPrivacyDisclosure")
        }
    }
    Component {
        id: setupGate
        NetworkSetupView {
            model: root.model
            isOnboarding: true
        }
    }
    Component {
        id: workingWindow
        Item {
            objectName: "corvane-navigation-split"
            Accessible.name: WindowText.get("Primary navigation and content")
            TelemetryDemand {
                model: root.model
                source: "main-window"
                ceiling: "background"
            }
            // The start-up work runs once, from the application's launch
            // (and from the model after consent or setup), not from here:
            // a second run would race the launch's own connect.
            Sidebar {
                id: sidebar
                // Never below the ideal 200 points: at the window's smallest
                // width 180 cut "Connections" short beside its count.
                width: Math.max(200, Math.min(260, root.width * 0.21))
                height: parent.height
                model: root.model
                selectedSection: root.selectedSection
                onSelected: section => root.select(section)
            }
            Rectangle {
                x: sidebar.width
                width: 1
                height: parent.height
                color: VeskPalette.separator
            }
            Loader {
                id: bannerLoader
                objectName: "update-banner-slot"
                x: sidebar.width + 1
                width: parent.width - x
                active: root.showsUpdateBanner
                height: active && item ? item.implicitHeight : 0
                clip: true
                Behavior on height {
                    enabled: !VeskEnvironment.reduceMotion
                    NumberAnimation { duration: 420; easing.type: Easing.OutCubic }
                }
                sourceComponent: UpdateAvailableBanner {
                    version: root.availableUpdateVersion
                    isInstalling: !!(root.model && root.model.isInstallingUpdate)
                    installFailed: !!(root.model && root.model.updateInstallFailed)
                    installStatus: root.model && root.model.updateInstallStatusText
                                   ? String(root.model.updateInstallStatusText) : ""
                    onUpdate: root.call("installUpdateNow")
                    onDismiss: root.call("dismissUpdateVersion", version)
                }
            }
            PageHost {
                x: sidebar.width + 1
                y: bannerLoader.height
                width: parent.width - x
                height: parent.height - y
                section: root.shownSection
            }
        }
    }

    // Over every gate while the keyring is asked to keep a new key.
    Loader {
        id: keyringSlot
        objectName: "keyring-prompt-slot"
        width: parent.width
        height: active && item ? item.implicitHeight : 0
        z: 2
        active: typeof keyringNotice !== "undefined" && keyringNotice !== null
                && keyringNotice.isAskingKeyring === true
        sourceComponent: KeyringPromptBanner {}
    }

    // The palette waits for the privacy acceptance.
    Loader {
        anchors.fill: parent
        active: root.isCommandPalettePresented && root.privacyAccepted
        sourceComponent: CommandPaletteOverlay {
            model: root.model
            onNavigate: section => root.select(section)
            onDismiss: root.isCommandPalettePresented = false
        }
    }

    Loader {
        anchors.fill: parent
        active: root.pendingLeave !== null
        sourceComponent: VeskDiscardChangesDialog {
            objectName: "window-discard-changes"
            namePrefix: "window-discard-changes"
            focus: true
            Component.onCompleted: forceActiveFocus()
            onKeepEditing: root.pendingLeave = null
            onDiscard: {
                const leave = root.pendingLeave
                root.pendingLeave = null
                VeskUnsavedEdits.discardAll()
                if (leave.close)
                    root.closeConfirmed()
                else
                    root.select(leave.section)
            }
        }
    }

    // A link handed to the application: its sheet and its alert, over
    // every gate.
    IncomingLinkPresenter {
        anchors.fill: parent
        model: root.linkModel
    }
}
