import QtQuick
import Corvane.Design
import Corvane.DesignCore

// Granting the network permissions: one row per engine with how far it
// is and its next step, the primary button driving the whole setup, and
// in the first run a completion page once everything is in place.
Item {
    id: view
    objectName: "network-setup-view"
    property var model: typeof tunnelManager !== "undefined" ? tunnelManager : null
    property bool isOnboarding: true
    // The sheet's close action; none in the first run.
    property var onClose: null
    property bool showsCompletion: false

    readonly property var steps: model && model.networkSetupSteps ? model.networkSetupSteps : []
    // "start", "waiting", "retry", "finish" or "restart".
    readonly property string primaryAction: model && model.networkSetupPrimaryAction ? model.networkSetupPrimaryAction : "start"
    readonly property string unavailableNote: {
        for (const engine of ["transparent", "tun"]) {
            const step = stepOf(engine)
            if (step.state === "failed" && !step.retryable)
                return WindowText.format("%@ is not available on this Mac. You can still use the other engine.",
                                         [engineTitle(engine)])
        }
        return ""
    }

    function stepOf(engine) {
        for (const step of steps) {
            if (step.engine === engine)
                return step
        }
        return { engine: engine, state: "checking", message: "", retryable: false }
    }
    function engineTitle(engine) {
        return WindowText.get(engine === "tun" ? "TUN" : "Transparent Proxy")
    }
    function engineDescription(engine) {
        return WindowText.get(engine === "tun"
            ? "Captures all traffic through a virtual network interface and can offer a local proxy for Terminal."
            : "Takes over each app's connections. Most compatible; recommended for everyday use.")
    }
    function call(name) {
        if (model && typeof model[name] === "function")
            model[name]()
    }
    function pressPrimary() {
        const action = primaryAction
        if (action === "start" || action === "retry")
            call("runNetworkSetup")
        else if (action === "finish" && isOnboarding)
            showsCompletion = true
        else if (action === "finish") {
            call("finishNetworkSetup")
            if (onClose)
                onClose()
        }
    }
    Component.onCompleted: call("refreshNetworkSetupStates")
    // Coming back to the app (after answering a prompt or changing
    // something elsewhere) shows where each engine stands now.
    Connections {
        target: Qt.application
        function onStateChanged() {
            if (Qt.application.state === Qt.ApplicationActive)
                view.call("refreshNetworkSetupStates")
        }
    }
    readonly property bool isRunning: !!(model && model.isRunningNetworkSetup)

    OnboardingPage {
        id: setupPage
        objectName: "network-setup"
        anchors.fill: parent
        visible: !view.showsCompletion
        pageIndex: view.isOnboarding ? 1 : -1
        title: WindowText.get("Allow Corvane to route your traffic?")
        lead: WindowText.get("Grant this once, and connecting or switching engines later never stops for a prompt.")
        footnote: view.primaryAction === "start"
                  ? WindowText.get("Nothing connects during setup. Corvane only asks macOS for permission.")
                  : view.primaryAction === "finish" ? view.unavailableNote
                  : view.primaryAction === "restart"
                    ? WindowText.get("macOS finishes installing the extension after a restart. Open Corvane again afterwards to continue.")
                    : ""
        illustration: OnboardingNetworkIllustration {}

        OnboardingCard {
            width: parent.width
            Repeater {
                model: ["transparent", "tun"]
                OnboardingCardRow {
                    required property string modelData
                    readonly property var step: view.stepOf(modelData)
                    // While a run waits on the administrator prompt there
                    // is nothing to press but the prompt itself; asking
                    // again is offered once the run is over.
                    readonly property bool canAskAgain: step.state === "awaitingApproval" && !view.isRunning
                    objectName: "network-setup-" + modelData
                    rowID: modelData
                    symbol: modelData === "tun" ? "bolt.shield" : "network"
                    title: view.engineTitle(modelData)
                    detail: step.state === "awaitingApproval"
                            ? WindowText.get("In System Settings › General › Login Items & Extensions › Network Extensions, switch on Corvane.")
                            : step.state === "configuring"
                              ? WindowText.get("Choose Allow when macOS asks to add the Corvane configuration.")
                            : step.state === "restartRequired" ? WindowText.get("Available after this Mac restarts.")
                            : step.state === "failed" ? step.message
                            : view.engineDescription(modelData)
                    detailIsError: step.state === "failed"
                    accessory: step.state === "needsSetup" || canAskAgain ? "action"
                               : step.state === "ready" ? "granted"
                               : step.state === "restartRequired" ? "restartNeeded"
                               : step.state === "failed" ? (step.retryable ? "retry" : "unavailable")
                               : "waiting"
                    actionTitle: step.state === "awaitingApproval" ? WindowText.get("Open System Settings")
                                 : step.state === "failed" ? WindowText.get("Retry") : WindowText.get("Allow")
                    actionIdentifier: (step.state === "awaitingApproval" ? "network-setup-open-settings-"
                                       : step.state === "failed" ? "network-setup-retry-" : "network-setup-allow-") + modelData
                    onTriggered: view.call(step.state === "awaitingApproval" ? "openNetworkExtensionSettings"
                                                                               : "runNetworkSetup")
                }
            }
        }

        actions: [
            WindowButton {
                objectName: "network-setup-later"
                visible: !view.isOnboarding && view.onClose !== null
                large: true
                text: WindowText.get("Later")
                onClicked: view.onClose()
            },
            WindowButton {
                objectName: "network-setup-primary"
                large: true
                prominent: true
                working: view.primaryAction === "waiting"
                enabled: view.primaryAction !== "waiting" && view.primaryAction !== "restart"
                text: view.primaryAction === "start" ? WindowText.get("Start Setup")
                      : view.primaryAction === "waiting" ? WindowText.get("Waiting for Permission…")
                      : view.primaryAction === "retry" ? WindowText.get("Retry")
                      : view.primaryAction === "finish" ? (view.isOnboarding ? WindowText.get("Continue") : WindowText.get("Done"))
                      : WindowText.get("Restart to Continue")
                onClicked: view.pressPrimary()
            }
        ]
    }

    OnboardingPage {
        objectName: "onboarding-complete"
        anchors.fill: parent
        visible: view.showsCompletion
        pageIndex: 2
        title: WindowText.get("You're all set")
        lead: WindowText.get("Corvane has every permission it needs. Turn on the switch to start routing your traffic.")
        footnote: view.unavailableNote
        illustration: OnboardingDoneIllustration {}

        OnboardingCard {
            width: parent.width
            OnboardingCardRow {
                objectName: "completion-privacy"
                rowID: "privacy"
                symbol: "hand.raised"
                title: WindowText.get("Privacy commitments")
                detail: WindowText.get("Accepted")
                accessory: "granted"
            }
            Repeater {
                model: ["transparent", "tun"]
                OnboardingCardRow {
                    required property string modelData
                    readonly property bool ready: view.stepOf(modelData).state === "ready"
                    objectName: "completion-" + modelData
                    rowID: modelData
                    symbol: modelData === "tun" ? "bolt.shield" : "network"
                    title: view.engineTitle(modelData)
                    detail: ready ? view.engineDescription(modelData) : WindowText.get("Unavailable")
                    accessory: ready ? "granted" : "unavailable"
                }
            }
        }
        actions: [
            WindowButton {
                objectName: "onboarding-start-using"
                large: true
                prominent: true
                text: WindowText.get("Start Using Corvane")
                onClicked: view.call("finishNetworkSetup")
            }
        ]
    }
}
