import QtQuick
import QtTest
import Corvane.Design
import Corvane.DesignCore
import Corvane.Window

// The main window's interactions against a stand-in model: section
// switching by keyboard and by notification, the page made anew, the
// command palette, the privacy gate and the network setup rows.
Item {
    id: root
    width: 1000
    height: 720

    // The model's published state and the actions the views start, each
    // recorded.
    component FakeModel: QtObject {
        property string state: "disconnected"
        property string statusBadgeTitle: "Not connected"
        property string primaryActionTitle: "Connect"
        property bool canToggleConnection: true
        property bool canChangeRoutingMode: true
        property string routingMode: "rule"
        property bool hasAcceptedPrivacyDisclosure: true
        property bool isNetworkSetupRequired: false
        property var networkSetupSteps: []
        property string networkSetupPrimaryAction: "start"
        property var calls: []
        function setEnabled(enabled) { calls = calls.concat(["setEnabled:" + enabled]) }
        function setRoutingMode(mode) { calls = calls.concat(["setRoutingMode:" + mode]) }
        function acceptPrivacyDisclosure() {
            calls = calls.concat(["acceptPrivacyDisclosure"])
            hasAcceptedPrivacyDisclosure = true
        }
        function runNetworkSetup() { calls = calls.concat(["runNetworkSetup"]) }
        function finishNetworkSetup() { calls = calls.concat(["finishNetworkSetup"]) }
        function refreshNetworkSetupStates() {}
        property var paletteGroup: ({})
        property var profileLibrary: null
        function choosePaletteNode(member) { calls = calls.concat(["choosePaletteNode:" + member]) }
        function testPaletteGroupLatency() { calls = calls.concat(["testPaletteGroupLatency"]) }
    }
    // The profile library's link state, as the application's object publishes it.
    component FakeLinks: QtObject {
        property var pendingExternalSubscription: null
        property string externalSubscriptionLinkError: ""
        property bool canStartProfileOperation: true
        property string state: "disconnected"
        property bool hasAcceptedPrivacyDisclosure: true
        property var calls: []
        property var pendingDone: null
        function acceptExternalSubscription(request, done) {
            calls = calls.concat(["accept:" + request.id])
            pendingDone = done
        }
        function dismissExternalSubscriptionLinkError() {
            calls = calls.concat(["dismissLinkError"])
            externalSubscriptionLinkError = ""
        }
    }
    Component { id: linksComponent; FakeLinks {} }
    // An editor holding unsaved edits.
    Component {
        id: editorComponent
        QtObject {
            property int discarded: 0
            function discard() { ++discarded }
        }
    }
    Component { id: modelComponent; FakeModel {} }
    Component { id: contentComponent; ContentView { width: 1000; height: 720 } }
    Component { id: setupComponent; NetworkSetupView { width: 900; height: 700 } }

    SignalSpy {
        id: settingsSpy
        target: WindowNavigation
        signalName: "settingsRequested"
    }
    TestCase {
        id: testCase
        name: "Window"
        when: windowShown

        function init() {
            VeskEnvironment.reduceMotion = true
        }
        function cleanup() {
            VeskEnvironment.reduceMotion = false
            VeskUnsavedEdits.holders = []
        }
        function makeContent(model) {
            const view = createTemporaryObject(contentComponent, root, { model: model })
            verify(view)
            view.forceActiveFocus()
            return view
        }
        function pageHost(view) {
            return findChild(view, "page-host")
        }

        function test_keyboard_switches_sections() {
            const view = makeContent(createTemporaryObject(modelComponent, root))
            compare(view.selectedSection, "overview")
            const sections = ["overview", "proxies", "connections", "profiles", "rules", "dns"]
            for (let i = sections.length - 1; i >= 0; --i) {
                keyClick(Qt.Key_1 + i, Qt.ControlModifier)
                compare(view.selectedSection, sections[i])
                compare(pageHost(view).section, sections[i])
            }
            keyClick(Qt.Key_6, Qt.ControlModifier)
            verify(findChild(view, "dns-page"))
        }

        function test_the_switch_connects_and_cancels_by_the_state_at_the_press() {
            const model = createTemporaryObject(modelComponent, root)
            const view = makeContent(model)
            const overview = findChild(view, "overview-page")
            overview.model = model
            const toggle = findChild(view, "primary-connection-button")
            verify(toggle.enabled)
            mouseClick(toggle)
            model.state = "connecting"
            mouseClick(toggle)
            model.state = "disconnecting"
            model.canToggleConnection = false
            verify(!toggle.enabled)
            mouseClick(toggle)
            compare(model.calls, ["setEnabled:true", "setEnabled:false"])
        }

        function test_notifications_switch_sections_by_exact_raw_value() {
            const view = makeContent(createTemporaryObject(modelComponent, root))
            WindowNavigation.requestSection("connections")
            compare(view.selectedSection, "connections")
            WindowNavigation.requestSection("Rules")
            WindowNavigation.post("com.corvane.desktop.navigate-to-section", 3)
            compare(view.selectedSection, "connections")
            WindowNavigation.post("com.corvane.desktop.navigate-to-section", "dns")
            compare(view.selectedSection, "dns")
        }

        function test_each_section_change_makes_the_page_anew() {
            const view = makeContent(createTemporaryObject(modelComponent, root))
            const host = pageHost(view)
            const first = host.page
            view.select("overview")
            verify(host.page === first, "the same section keeps its page")
            // Each section shows its own page.
            const pages = { "proxies": "proxies-page", "connections": "connections-page",
                            "profiles": "profiles-page", "rules": "rules-page", "dns": "dns-page" }
            let previous = first
            for (const section in pages) {
                view.select(section)
                verify(host.page !== previous, section)
                compare(host.page.objectName, pages[section])
                previous = host.page
            }
        }

        function test_palette_opens_filters_runs_and_closes() {
            const model = createTemporaryObject(modelComponent, root)
            const view = makeContent(model)
            keyClick(Qt.Key_P, Qt.ControlModifier | Qt.ShiftModifier)
            compare(view.isCommandPalettePresented, true)
            let palette = findChild(view, "command-palette")
            verify(palette)
            // Every page and the actions that apply now.
            compare(palette.items.length, 6 + 1 + 1 + 2)
            keyClick(Qt.Key_D)
            keyClick(Qt.Key_N)
            keyClick(Qt.Key_S)
            compare(palette.query, "dns")
            compare(palette.items.length, 1)
            keyClick(Qt.Key_Return)
            compare(view.selectedSection, "dns")
            compare(view.isCommandPalettePresented, false)

            keyClick(Qt.Key_P, Qt.ControlModifier | Qt.ShiftModifier)
            palette = findChild(view, "command-palette")
            for (const key of [Qt.Key_C, Qt.Key_O, Qt.Key_N, Qt.Key_N])
                keyClick(key)
            compare(palette.items[0].id, "connect")
            keyClick(Qt.Key_Return)
            compare(model.calls, ["setEnabled:true"])
            compare(view.isCommandPalettePresented, false)

            keyClick(Qt.Key_P, Qt.ControlModifier | Qt.ShiftModifier)
            palette = findChild(view, "command-palette")
            keyClick(Qt.Key_Up)
            compare(palette.selection, 0, "no wrap-around")
            keyClick(Qt.Key_Down)
            compare(palette.selection, 1)
            keyClick(Qt.Key_Escape)
            compare(view.isCommandPalettePresented, false)
            compare(view.selectedSection, "dns")

            // The settings entry posts a settings request.
            keyClick(Qt.Key_P, Qt.ControlModifier | Qt.ShiftModifier)
            settingsSpy.clear()
            findChild(view, "command-palette").query = "settings"
            keyClick(Qt.Key_Return)
            compare(settingsSpy.count, 1)
            compare(view.isCommandPalettePresented, false)

            // A toggle posted twice leaves it closed; the backdrop closes it.
            WindowNavigation.toggleCommandPalette()
            WindowNavigation.toggleCommandPalette()
            compare(view.isCommandPalettePresented, false)
            WindowNavigation.toggleCommandPalette()
            mouseClick(findChild(view, "command-palette-backdrop"), 10, 10)
            compare(view.isCommandPalettePresented, false)
        }

        function test_palette_node_entries_call_the_selection() {
            const model = createTemporaryObject(modelComponent, root, {
                paletteGroup: { name: "Proxy", members: ["Tokyo", "Osaka", "Direct"], selected: "Tokyo",
                                mode: "manual", isTestingLatency: false } })
            const view = makeContent(model)
            keyClick(Qt.Key_P, Qt.ControlModifier | Qt.ShiftModifier)
            let palette = findChild(view, "command-palette")
            // No query: of the nodes only the current one, after the actions.
            const ids = palette.items.map(item => item.id)
            verify(ids.indexOf("node.Proxy.Tokyo") > ids.indexOf("action.latency"))
            verify(ids.indexOf("node.Proxy.Osaka") < 0)
            verify(ids.indexOf("node.Proxy.Tokyo") < ids.indexOf("page-overview"))
            verify(findChild(findChild(view, "command-palette-item-node.Proxy.Tokyo"),
                             "command-palette-current-mark").visible)
            // A node named like an action comes after the matching actions.
            palette.query = "direct"
            compare(palette.items.map(item => item.kind), ["action", "node"])
            palette.query = "osaka"
            compare(palette.items.map(item => item.id), ["node.Proxy.Osaka"])
            keyClick(Qt.Key_Return)
            compare(model.calls, ["choosePaletteNode:Osaka"])
            compare(view.isCommandPalettePresented, false)

            // A group that picks its fastest member: nodes are dimmed and
            // running one does nothing, the palette stays open.
            model.paletteGroup = { name: "Proxy", members: ["Tokyo", "Osaka"], selected: "Tokyo", mode: "fastest",
                                   isTestingLatency: true }
            keyClick(Qt.Key_P, Qt.ControlModifier | Qt.ShiftModifier)
            palette = findChild(view, "command-palette")
            palette.query = "osaka"
            keyClick(Qt.Key_Return)
            palette.query = "latency"
            keyClick(Qt.Key_Return)
            compare(model.calls, ["choosePaletteNode:Osaka"])
            compare(view.isCommandPalettePresented, true)
            keyClick(Qt.Key_Escape)
        }

        function test_incoming_link_sheet_imports_through_the_model_or_cancels() {
            const links = createTemporaryObject(linksComponent, root)
            // Over the privacy disclosure too.
            const model = createTemporaryObject(modelComponent, root,
                                                { hasAcceptedPrivacyDisclosure: false, profileLibrary: links })
            const view = makeContent(model)
            compare(findChild(view, "external-subscription-sheet"), null)
            links.pendingExternalSubscription = { id: "r1", url: "https://sub.example/x", host: "sub.example" }
            tryVerify(() => findChild(view, "external-subscription-sheet") !== null)
            compare(findChild(view, "external-subscription-host").text, "sub.example")
            // A failed download keeps the sheet for another try.
            mouseClick(findChild(view, "confirm-external-subscription"))
            compare(links.calls, ["accept:r1"])
            links.pendingDone(false)
            verify(findChild(view, "external-subscription-sheet") !== null)
            mouseClick(findChild(view, "confirm-external-subscription"))
            links.pendingDone(true)
            compare(links.pendingExternalSubscription, null)
            tryCompare(findChild(view, "incoming-link-scrim"), "visible", false)
            compare(findChild(view, "external-subscription-sheet"), null)

            // Cancel leaves nothing pending, so the same link opens again.
            links.pendingExternalSubscription = { id: "r2", url: "https://sub.example/x", host: "sub.example" }
            tryVerify(() => findChild(view, "sheet-cancel-button") !== null)
            mouseClick(findChild(view, "sheet-cancel-button"))
            compare(links.pendingExternalSubscription, null)
            links.pendingExternalSubscription = { id: "r2", url: "https://sub.example/x", host: "sub.example" }
            tryVerify(() => findChild(view, "external-subscription-sheet") !== null)
            mouseClick(findChild(view, "incoming-link-scrim"), 5, 5)
            compare(links.pendingExternalSubscription, null)
        }

        function test_link_error_alert_shows_once_and_is_dismissed() {
            const links = createTemporaryObject(linksComponent, root)
            const view = makeContent(createTemporaryObject(modelComponent, root, { profileLibrary: links }))
            const alert = findChild(view, "link-error-alert")
            verify(!alert.visible)
            links.externalSubscriptionLinkError = "This link does not hold a subscription address."
            verify(alert.visible)
            compare(findChild(view, "link-error-title").text, "Cannot Open Subscription Link")
            compare(findChild(view, "link-error-message").text, "This link does not hold a subscription address.")
            mouseClick(findChild(view, "link-error-ok"))
            compare(links.calls, ["dismissLinkError"])
            verify(!alert.visible)
            // Escape closes it as well.
            links.externalSubscriptionLinkError = "This Corvane link could not be opened safely."
            verify(alert.visible)
            keyClick(Qt.Key_Escape)
            verify(!alert.visible)
        }

        function test_unsaved_edits_block_leaving_the_page_until_discarded() {
            const model = createTemporaryObject(modelComponent, root)
            const view = makeContent(model)
            const editor = createTemporaryObject(editorComponent, root)
            VeskUnsavedEdits.mark(editor, true)
            view.select("rules")
            compare(view.selectedSection, "overview")
            verify(findChild(view, "window-discard-changes") !== null)
            mouseClick(findChild(view, "window-discard-changes-keep"))
            compare(view.pendingLeave, null)
            compare(view.selectedSection, "overview")
            compare(editor.discarded, 0)

            // Keyboard switching asks too; discarding goes on to the page.
            keyClick(Qt.Key_5, Qt.ControlModifier)
            compare(view.selectedSection, "overview")
            mouseClick(findChild(view, "window-discard-changes-discard"))
            compare(editor.discarded, 1)
            compare(view.selectedSection, "rules")
            verify(!VeskUnsavedEdits.hasUnsavedEdits)
            view.select("dns")
            compare(view.selectedSection, "dns")

            // Closing the window asks while dirty and closes after discard.
            VeskUnsavedEdits.mark(editor, true)
            let closed = 0
            view.closeConfirmed.connect(() => ++closed)
            verify(!view.mayClose())
            keyClick(Qt.Key_Escape)
            compare(view.pendingLeave, null)
            verify(!view.mayClose())
            mouseClick(findChild(view, "window-discard-changes-discard"))
            compare(closed, 1)
            verify(view.mayClose())
        }

        function test_palette_waits_for_the_privacy_acceptance() {
            const model = createTemporaryObject(modelComponent, root, { hasAcceptedPrivacyDisclosure: false })
            const view = makeContent(model)
            WindowNavigation.toggleCommandPalette()
            compare(view.isCommandPalettePresented, true)
            compare(findChild(view, "command-palette"), null)
            model.hasAcceptedPrivacyDisclosure = true
            tryVerify(() => findChild(view, "command-palette") !== null)
            WindowNavigation.toggleCommandPalette()
        }

        function test_accepting_the_privacy_disclosure_moves_the_model_on() {
            const model = createTemporaryObject(modelComponent, root,
                                                { hasAcceptedPrivacyDisclosure: false, isNetworkSetupRequired: true })
            const view = makeContent(model)
            compare(view.gate, "privacy")
            verify(findChild(view, "privacy-disclosure"))
            verify(findChild(view, "page-host") === null, "nothing of the working window exists")
            const consent = findChild(view, "privacy-consent-button")
            verify(consent && consent.visible)
            mouseClick(consent)
            compare(model.calls, ["acceptPrivacyDisclosure"])
            compare(view.gate, "setup")
            tryVerify(() => findChild(view, "network-setup-primary") !== null)
            model.isNetworkSetupRequired = false
            compare(view.gate, "main")
            tryVerify(() => findChild(view, "overview-page") !== null)
        }

        function test_network_setup_rows_and_primary_action_per_state() {
            const cases = [
                { steps: [], action: "start", title: "Start Setup", enabled: true,
                  accessory: ["waiting", "waiting"] },
                { steps: [{ engine: "transparent", state: "needsSetup" }, { engine: "tun", state: "ready" }],
                  action: "start", title: "Start Setup", enabled: true, accessory: ["action", "granted"] },
                { steps: [{ engine: "transparent", state: "awaitingApproval" }, { engine: "tun", state: "installing" }],
                  action: "waiting", title: "Waiting for Permission…", enabled: false, accessory: ["action", "waiting"] },
                { steps: [{ engine: "transparent", state: "failed", message: "Denied", retryable: true },
                          { engine: "tun", state: "configuring" }],
                  action: "retry", title: "Retry", enabled: true, accessory: ["retry", "waiting"] },
                { steps: [{ engine: "transparent", state: "ready" },
                          { engine: "tun", state: "failed", message: "No TUN device", retryable: false }],
                  action: "finish", title: "Continue", enabled: true, accessory: ["granted", "unavailable"],
                  footnote: "TUN is not available on this Mac. You can still use the other engine." },
                { steps: [{ engine: "transparent", state: "restartRequired" }, { engine: "tun", state: "restartRequired" }],
                  action: "restart", title: "Restart to Continue", enabled: false,
                  accessory: ["restartNeeded", "restartNeeded"] },
            ]
            for (const c of cases) {
                const model = createTemporaryObject(modelComponent, root,
                                                    { networkSetupSteps: c.steps, networkSetupPrimaryAction: c.action })
                const view = createTemporaryObject(setupComponent, root, { model: model })
                const primary = findChild(view, "network-setup-primary")
                compare(primary.text, c.title, c.action)
                compare(primary.enabled, c.enabled, c.action)
                compare(findChild(view, "network-setup-transparent").accessory, c.accessory[0], c.action)
                compare(findChild(view, "network-setup-tun").accessory, c.accessory[1], c.action)
                if (c.footnote)
                    compare(findChild(view, "network-setup").footnote, c.footnote)
                if (c.steps.length && c.steps[0].state === "failed")
                    compare(findChild(view, "network-setup-transparent").detail, c.steps[0].message)
            }
        }

        function test_network_setup_first_run_finishes_from_the_completion_page() {
            const model = createTemporaryObject(modelComponent, root, {
                networkSetupSteps: [{ engine: "transparent", state: "ready" }, { engine: "tun", state: "ready" }],
                networkSetupPrimaryAction: "finish" })
            const view = createTemporaryObject(setupComponent, root, { model: model })
            mouseClick(findChild(view, "network-setup-primary"))
            compare(view.showsCompletion, true)
            compare(model.calls, [], "nothing finishes before Start Using Corvane")
            mouseClick(findChild(view, "onboarding-start-using"))
            compare(model.calls, ["finishNetworkSetup"])

            const sheetModel = createTemporaryObject(modelComponent, root, { networkSetupPrimaryAction: "finish" })
            let closed = 0
            const sheet = createTemporaryObject(setupComponent, root,
                                                { model: sheetModel, isOnboarding: false, onClose: () => ++closed })
            compare(findChild(sheet, "network-setup-primary").text, "Done")
            verify(findChild(sheet, "network-setup-later").visible)
            mouseClick(findChild(sheet, "network-setup-primary"))
            compare(sheetModel.calls, ["finishNetworkSetup"])
            compare(closed, 1)
        }
    }
}
