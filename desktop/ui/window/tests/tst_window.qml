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
        property bool canChangeNetworkEngine: true
        property string networkEngineMode: "tun"
        property bool canSelectAdjacentProxy: true
        property bool isLocalProxyAvailable: false
        property string terminalExportCommand: ""
        property string terminalUnsetCommand: "unset http_proxy"
        property bool canCheckForUpdates: false
        property string availableUpdateVersion: ""
        property string dismissedUpdateVersion: ""
        property bool isInstallingUpdate: false
        property bool updateInstallFailed: false
        property string updateInstallStatusText: ""
        property string applicationVersion: "1.4.0"
        function installUpdateNow() { calls = calls.concat(["installUpdateNow"]) }
        function dismissUpdateVersion(version) {
            calls = calls.concat(["dismissUpdateVersion:" + version])
            dismissedUpdateVersion = version
        }
        property bool hasActiveProfile: false
        property string connectionQuality: "unchecked"
        property int recoveryReason: 0
        property int recoveryPrimaryAction: 2
        property int recoverySecondaryAction: 0
        property var trafficHistory: []
        property bool isRealtimeTelemetryPreferred: false
        property bool isBackgroundTelemetryPreferred: false
        property double nowMs: 0
        // The recorded traffic: [{ day (days back), id, name, kind, download, upload }].
        property var ledger: []
        property bool isTrafficStatisticsEnabled: true
        readonly property bool hasRecordedTrafficStatistics: ledger.length > 0
        signal statisticsChanged()
        function trafficStatisticsSummary(days) {
            const apps = {}, nodes = {}
            let download = 0, upload = 0
            for (const entry of ledger) {
                if (entry.day >= days)
                    continue
                download += entry.download
                upload += entry.upload
                const into = entry.kind === "node" ? nodes : apps
                const known = into[entry.id] || { id: entry.id, name: entry.name, detail: entry.kind === "app" ? entry.id : undefined,
                                                  icon: entry.icon, download: 0, upload: 0 }
                known.download += entry.download
                known.upload += entry.upload
                into[entry.id] = known
            }
            const sorted = map => Object.values(map).sort((a, b) => (b.download + b.upload) - (a.download + a.upload))
            return { download: download, upload: upload, apps: sorted(apps), nodes: sorted(nodes) }
        }
        function loadTrafficStatistics() { calls = calls.concat(["loadTrafficStatistics"]) }
        function setTrafficStatisticsEnabled(enabled) {
            calls = calls.concat(["setTrafficStatisticsEnabled:" + enabled])
            isTrafficStatisticsEnabled = enabled
        }
        function clearTrafficStatistics() {
            calls = calls.concat(["clearTrafficStatistics"])
            ledger = []
        }
        property string profileMessage: ""
        property bool profileMessageIsError: false
        function chooseProfileFile(archive) { calls = calls.concat(["chooseProfileFile:" + archive]) }
        property bool hasAcceptedPrivacyDisclosure: true
        property bool isNetworkSetupRequired: false
        property var networkSetupSteps: []
        property string networkSetupPrimaryAction: "start"
        property var calls: []
        function setEnabled(enabled) { calls = calls.concat(["setEnabled:" + enabled]) }
        function setRoutingMode(mode) { calls = calls.concat(["setRoutingMode:" + mode]) }
        function setNetworkEngineMode(mode) { calls = calls.concat(["setNetworkEngineMode:" + mode]) }
        function reconnect() { calls = calls.concat(["reconnect"]) }
        function selectAdjacentProxy(next) { calls = calls.concat(["selectAdjacentProxy:" + next]) }
        function checkForUpdatesNow() { calls = calls.concat(["checkForUpdatesNow"]) }
        function acceptPrivacyDisclosure() {
            calls = calls.concat(["acceptPrivacyDisclosure"])
            hasAcceptedPrivacyDisclosure = true
        }
        function runNetworkSetup() { calls = calls.concat(["runNetworkSetup"]) }
        function finishNetworkSetup() { calls = calls.concat(["finishNetworkSetup"]) }
        function refreshNetworkSetupStates() {}
        property bool isRunningNetworkSetup: false
        function openNetworkExtensionSettings() { calls = calls.concat(["openNetworkExtensionSettings"]) }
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
    // The window while a new key is handed to the keyring: the notice the
    // app sets for the views, as the real one reads.
    Component {
        id: keyringContentComponent
        ContentView {
            width: 1000
            height: 720
            property QtObject keyringNotice: QtObject { property bool isAskingKeyring: true }
        }
    }
    Component { id: setupComponent; NetworkSetupView { width: 900; height: 700 } }
    Component { id: menuBarComponent; MainMenuBar { width: 1000 } }
    Component { id: graphComponent; LiveTrafficHistoryGraph { width: 600 } }
    Component { id: statisticsComponent; TrafficStatisticsSheet { width: 680; height: 600 } }
    Component { id: routeCheckComponent; OverviewRouteCheckRow { width: 700 } }
    Component { id: recoveryComponent; RecoverySection { width: 700 } }
    Component { id: overviewComponent; OverviewPage { width: 900; height: 700 } }
    Component { id: dnsComponent; DnsPage { width: 900; height: 900 } }
    // A DNS model that answers each override with `answer` (the policy it
    // keeps), so a refused or changed pick shows what the model holds.
    Component {
        id: dnsModelComponent
        QtObject {
            property string networkEngineMode: "tun"
            property bool canEditDNSRuntimePolicy: true
            property var dnsRuntimePolicy: ({ resolutionMode: "followProfile", ipv6: "followProfile",
                                              respectRules: "followProfile" })
            property var answer: policy => dnsRuntimePolicy
            property var asked: []
            function setDNSRuntimePolicy(policy) {
                asked = asked.concat([policy])
                dnsRuntimePolicy = answer(policy)
            }
        }
    }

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

        // The keyring banner sits above the window's content, never over
        // it: the sidebar's "Corvane · Not connected" header stays whole
        // and in view, and without the banner the content starts at the top.
        function test_the_keyring_banner_pushes_the_content_down_and_leaves_the_sidebar_header_in_view() {
            const model = createTemporaryObject(modelComponent, root)
            const plain = makeContent(model)
            compare(findChild(plain, "keyring-prompt-banner"), null)
            compare(findChild(plain, "content-gate").y, 0)

            const view = createTemporaryObject(keyringContentComponent, root, { model: model })
            verify(view)
            const banner = findChild(view, "keyring-prompt-banner")
            verify(banner)
            tryVerify(() => banner.height > 0)
            const header = findChild(view, "sidebar-header")
            verify(header)
            verify(header.visible)
            const bannerRect = banner.mapToItem(view, 0, 0, banner.width, banner.height)
            const headerRect = header.mapToItem(view, 0, 0, header.width, header.height)
            verify(headerRect.y >= bannerRect.y + bannerRect.height,
                   "the header at " + headerRect.y + " lies under the banner ending at " + (bannerRect.y + bannerRect.height))
            verify(headerRect.y + headerRect.height <= view.height)
            compare(findChild(view, "sidebar-status-title").text, "Not connected")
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
            // Every action (reconnect only while connected), every page.
            compare(palette.items.length, 1 + 3 + 2 + 6 + 1)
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
            compare(palette.items[0].id, "action.power")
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

        function test_palette_actions_mark_the_mode_in_use_and_follow_the_model() {
            const model = createTemporaryObject(modelComponent, root, { routingMode: "global" })
            const view = makeContent(model)
            keyClick(Qt.Key_P, Qt.ControlModifier | Qt.ShiftModifier)
            let palette = findChild(view, "command-palette")
            const ids = palette.items.map(item => item.id)
            compare(ids.slice(0, 6), ["action.power", "action.routing.rule", "action.routing.global",
                                      "action.routing.direct", "action.engine.transparent", "action.engine.tun"])
            const byId = id => palette.items.filter(item => item.id === id)[0]
            compare(byId("action.power").subtitle, "Not connected")
            compare(byId("action.routing.global").current, true)
            compare(byId("action.routing.rule").current, false)
            compare(byId("action.routing.rule").subtitle, "Routing mode")
            compare(byId("action.engine.tun").current, true)
            verify(findChild(findChild(view, "command-palette-item-action.routing.global"),
                             "command-palette-current-mark").visible)
            palette.query = "transparent"
            keyClick(Qt.Key_Return)
            compare(model.calls, ["setNetworkEngineMode:transparent"])

            // Connected: reconnect is offered; a locked mode is dimmed and
            // does nothing.
            model.state = "connected"
            model.canChangeRoutingMode = false
            keyClick(Qt.Key_P, Qt.ControlModifier | Qt.ShiftModifier)
            palette = findChild(view, "command-palette")
            compare(palette.items[1].id, "action.reconnect")
            palette.query = "direct mode"
            compare(palette.items[0].enabled, false)
            keyClick(Qt.Key_Return)
            compare(view.isCommandPalettePresented, true)
            palette.query = "reconnect"
            keyClick(Qt.Key_Return)
            compare(model.calls, ["setNetworkEngineMode:transparent", "reconnect"])
        }

        function test_menu_commands_follow_the_model_and_run_by_their_keys() {
            const model = createTemporaryObject(modelComponent, root)
            const view = makeContent(model)
            const bar = createTemporaryObject(menuBarComponent, root, { model: model })
            verify(bar.height >= 24, "the bar takes its height")
            const title = command => bar.titleOf(command)
            compare(title("tunnel.toggle"), "Connect")
            compare(title("navigate.section.rules"), "Rules")
            compare(title("tunnel.routing.global"), "Global")
            compare(bar.shortcutText("proxy.copyExport"), "Ctrl+Super+C")
            // Reconnect only while connected; the export line only with the
            // local proxy; the unset line always.
            compare(bar.isEnabled("tunnel.reconnect"), false)
            compare(bar.isEnabled("proxy.copyExport"), false)
            compare(bar.isEnabled("proxy.copyUnset"), true)
            compare(bar.isEnabled("app.checkForUpdates"), false)
            compare(bar.isEnabled("tunnel.checkForUpdates"), true)
            keyClick(Qt.Key_K, Qt.ControlModifier)
            compare(model.calls, ["setEnabled:true"])
            keyClick(Qt.Key_R, Qt.ControlModifier | Qt.ShiftModifier)
            compare(model.calls, ["setEnabled:true"], "no reconnect while disconnected")
            model.state = "recovering"
            keyClick(Qt.Key_K, Qt.ControlModifier)
            compare(model.calls[1], "setEnabled:false", "recovering asks to disconnect")
            model.state = "connected"
            compare(bar.isEnabled("tunnel.reconnect"), true)
            keyClick(Qt.Key_R, Qt.ControlModifier | Qt.ShiftModifier)
            keyClick(Qt.Key_3, Qt.ControlModifier | Qt.AltModifier)
            keyClick(Qt.Key_Right, Qt.ControlModifier | Qt.AltModifier)
            keyClick(Qt.Key_U, Qt.ControlModifier | Qt.ShiftModifier)
            compare(model.calls.slice(2), ["reconnect", "setRoutingMode:direct", "selectAdjacentProxy:true",
                                           "checkForUpdatesNow"])
            // A locked routing mode and no adjacent node: the keys do nothing.
            model.canChangeRoutingMode = false
            model.canSelectAdjacentProxy = false
            keyClick(Qt.Key_1, Qt.ControlModifier | Qt.AltModifier)
            keyClick(Qt.Key_Left, Qt.ControlModifier | Qt.AltModifier)
            compare(model.calls.length, 6)
            // The section keys still belong to the content.
            keyClick(Qt.Key_4, Qt.ControlModifier)
            compare(view.selectedSection, "profiles")
            // The menus open with their items, titled and enabled by the model.
            const tunnel = findChild(bar, "main-menu-tunnel")
            tunnel.open()
            tryCompare(tunnel, "opened", true)
            const toggle = findChild(tunnel.contentItem, "menu-tunnel-toggle")
            verify(toggle)
            compare(toggle.text, "Connect")
            compare(findChild(toggle, "menu-tunnel-toggle-keys").text, "Ctrl+K")
            compare(findChild(tunnel.contentItem, "menu-tunnel-routing").enabled, false)
            tunnel.close()
        }

        function test_update_banner_shows_until_dismissed_for_its_version() {
            const model = createTemporaryObject(modelComponent, root)
            const view = makeContent(model)
            verify(!findChild(view, "update-available-banner"))
            model.availableUpdateVersion = "2.4.0"
            const banner = findChild(view, "update-available-banner")
            verify(banner)
            compare(findChild(banner, "update-available-title").text, "Corvane v2.4.0 is available")
            verify(findChild(view, "sidebar-update-dot").visible)
            // "Update Now" installs; while it runs the line below the
            // title tells the step and the button waits, and a failure
            // stays there with its reason.
            mouseClick(findChild(banner, "update-available-update-now"))
            compare(model.calls, ["installUpdateNow"])
            model.isInstallingUpdate = true
            model.updateInstallStatusText = "Downloading Corvane 2.4.0…"
            compare(findChild(banner, "update-available-detail").text, "Downloading Corvane 2.4.0…")
            verify(!findChild(banner, "update-available-update-now").enabled)
            model.isInstallingUpdate = false
            model.updateInstallFailed = true
            model.updateInstallStatusText = "The package tool could not be started: pkexec is not installed"
            compare(findChild(banner, "update-available-detail").text,
                    "The package tool could not be started: pkexec is not installed")
            verify(findChild(banner, "update-available-update-now").enabled)
            mouseClick(findChild(banner, "update-available-dismiss"))
            compare(model.calls[1], "dismissUpdateVersion:2.4.0")
            tryVerify(() => !findChild(view, "update-available-banner"))
            verify(findChild(view, "sidebar-update-dot").visible, "the dot follows the availability alone")
            // Compared exactly: a trailing space is another version.
            model.availableUpdateVersion = "2.4.0 "
            verify(findChild(view, "update-available-banner"))
            model.availableUpdateVersion = ""
            tryVerify(() => !findChild(view, "update-available-banner"))
            verify(!findChild(view, "sidebar-update-dot").visible)
            // The version line is the user's check too.
            mouseClick(findChild(view, "sidebar-version-button"))
            compare(model.calls[model.calls.length - 1], "checkForUpdatesNow")
        }

        function test_history_graph_peak_window_and_cadence() {
            const now = 1781600000000
            const model = createTemporaryObject(modelComponent, root, { state: "connected", hasActiveProfile: true,
                                                                         nowMs: now })
            const graph = createTemporaryObject(graphComponent, root, { model: model })
            // Nothing yet: collecting, a blank peak, paused without a time.
            verify(findChild(graph, "overview-traffic-collecting").visible)
            compare(graph.peakText, " ")
            compare(graph.cadenceText, "Paused while Corvane is in the background")
            // One sample: still collecting.
            model.trafficHistory = [{ dateMs: now - 2000, download: 2048, upload: 500 }]
            verify(findChild(graph, "overview-traffic-collecting").visible)
            compare(graph.peakText, " ")
            // Two under one byte a second: no overlay, no peak.
            model.trafficHistory = [{ dateMs: now - 4000, download: 0.5, upload: 0 },
                                    { dateMs: now - 2000, download: 0.2, upload: 0.9 }]
            tryCompare(findChild(graph, "overview-traffic-collecting"), "visible", false)
            compare(graph.peakText, " ")
            model.trafficHistory = [{ dateMs: now - 4000, download: 1000, upload: 10 },
                                    { dateMs: now - 2000, download: 2048, upload: 500 }]
            compare(graph.peakText, "Peak 2 KB/s")
            // Background: still, right edge at the newest sample.
            graph.isBackground = true
            compare(graph.cadenceText, "Refresh: every 10 seconds")
            compare(graph.shownWindow.positions[1], 1)
            // Realtime: 3 s behind the clock; a sample 18 s old sits mid-strip,
            // one 1 s old is not in the window yet.
            graph.isRealtime = true
            compare(graph.cadenceText, "Refresh: every 3 seconds")
            model.trafficHistory = [{ dateMs: now - 18000, download: 10, upload: 1 },
                                    { dateMs: now - 1000, download: 20, upload: 2 }]
            compare(graph.shownWindow.positions, [0.5])
            // Neither: paused, with the newest sample's time of day.
            graph.isRealtime = false
            graph.isBackground = false
            verify(graph.cadenceText.startsWith("Paused while Corvane is in the background · updated "))
            compare(findChild(graph, "overview-traffic-oldest").text, "30 s ago")
            compare(findChild(graph, "overview-traffic-now").text, "Now")
        }

        // Connected and quiet, the strip is drawn again only when a sample
        // arrives: its clock stands between samples.
        function test_history_graph_moves_only_with_samples() {
            const model = createTemporaryObject(modelComponent, root, { state: "connected", hasActiveProfile: true })
            const graph = createTemporaryObject(graphComponent, root, { model: model, isRealtime: true })
            const standing = graph.clockMs
            wait(400)
            compare(graph.clockMs, standing)
            const now = Date.now()
            model.trafficHistory = [{ dateMs: now - 6000, download: 10, upload: 1 },
                                    { dateMs: now - 3000, download: 20, upload: 2 }]
            verify(graph.clockMs >= now)
            compare(graph.shownWindow.download.length, 2)
        }

        function test_statistics_sheet_ranges_rows_switch_and_clear() {
            const ledger = []
            for (let i = 0; i < 12; ++i)
                ledger.push({ day: 0, id: "/usr/bin/app" + i, name: "app" + i, kind: "app", download: 1000 * (i + 1), upload: 0 })
            ledger.push({ day: 3, id: "Tokyo", name: "Tokyo", kind: "node", download: 50, upload: 50 })
            const model = createTemporaryObject(modelComponent, root, { ledger: ledger, isTrafficStatisticsEnabled: false })
            const sheet = createTemporaryObject(statisticsComponent, root, { model: model })
            compare(model.calls, ["loadTrafficStatistics"])
            // Off: the notice and its switch.
            verify(findChild(sheet, "traffic-statistics-off").visible)
            mouseClick(findChild(sheet, "traffic-statistics-enable"))
            compare(model.calls[1], "setTrafficStatisticsEnabled:true")
            verify(!findChild(sheet, "traffic-statistics-off").visible)
            // Today: the ten largest of twelve apps, the header counts 12; no node today.
            compare(findChild(sheet, "traffic-statistics-row-apps-0").name, "app11")
            // App rows carry their icon and the reported path for the tooltip.
            compare(findChild(sheet, "traffic-statistics-row-apps-0").detail, "/usr/bin/app11")
            verify(findChild(sheet, "traffic-statistics-row-apps-0").showsIcon)
            verify(findChild(findChild(sheet, "traffic-statistics-row-apps-0"), "traffic-statistics-app-icon"))
            verify(findChild(sheet, "traffic-statistics-row-apps-9"))
            verify(!findChild(sheet, "traffic-statistics-row-apps-10"))
            verify(findChild(sheet, "traffic-statistics-nodes-empty").visible)
            compare(findChild(sheet, "traffic-statistics-total-download").text, ByteFormat.count(78000))
            // The splits come from each connection's counters and add up to
            // the total: the note says so and promises no shortfall.
            const note = findChild(sheet, "traffic-statistics-note").text
            verify(note.indexOf("each split adds up to the total") >= 0, note)
            verify(note.indexOf("estimated") < 0, note)
            // 7 days takes the earlier node in.
            sheet.range = "week"
            verify(!findChild(sheet, "traffic-statistics-nodes-empty").visible)
            compare(findChild(sheet, "traffic-statistics-row-nodes-0").name, "Tokyo")
            verify(!findChild(sheet, "traffic-statistics-row-nodes-0").showsIcon)
            // Clear asks first; leaving the question changes nothing.
            const clear = findChild(sheet, "traffic-statistics-clear")
            verify(clear.enabled)
            mouseClick(clear)
            verify(findChild(sheet, "traffic-statistics-clear-confirmation").visible)
            mouseClick(findChild(sheet, "traffic-statistics-clear-cancel"))
            compare(model.calls.length, 2)
            mouseClick(clear)
            mouseClick(findChild(sheet, "traffic-statistics-clear-confirm"))
            compare(model.calls[2], "clearTrafficStatistics")
            model.statisticsChanged()
            verify(findChild(sheet, "traffic-statistics-apps-empty").visible)
            compare(findChild(sheet, "traffic-statistics-total-download").text, ByteFormat.count(0))
            verify(!clear.enabled)
            // Return is Done.
            let done = 0
            sheet.done.connect(() => ++done)
            sheet.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(done, 1)
        }

        function test_route_check_recovery_and_onboarding_actions() {
            const model = createTemporaryObject(modelComponent, root)
            const row = createTemporaryObject(routeCheckComponent, root, { model: model })
            verify(findChild(row, "overview-route-check-unavailable").visible)
            verify(!findChild(row, "overview-diagnose-button").visible, "no check before a connection")
            model.state = "connected"
            model.connectionQuality = "incomplete"
            verify(findChild(row, "overview-diagnose-button").visible)
            compare(findChild(row, "overview-route-quality-title").text, "Route check incomplete")
            settingsSpy.clear()
            mouseClick(findChild(row, "overview-diagnose-button"))
            compare(settingsSpy.count, 1)
            compare(settingsSpy.signalArguments[0][0], "diagnostics")

            // A failure of the saved configuration: the setup flow in a sheet.
            const failed = createTemporaryObject(modelComponent, root, { state: "failed", recoveryReason: 1,
                                                                         recoveryPrimaryAction: 0,
                                                                         recoverySecondaryAction: 1 })
            const recovery = createTemporaryObject(recoveryComponent, root, { model: failed })
            const setupButton = findChild(recovery, "recovery-networkSetup")
            verify(setupButton.visible)
            const sheet = findChild(recovery, "recovery-network-setup-sheet")
            mouseClick(setupButton)
            tryCompare(sheet, "opened", true)
            const setup = findChild(sheet.contentItem, "network-setup-view")
            verify(setup)
            compare(setup.isOnboarding, false)
            setup.onClose()
            tryCompare(sheet, "visible", false)

            // The first steps open their sheets and the import dialog.
            const card = createTemporaryObject(overviewComponent, root, { model: model })
            model.state = "disconnected"
            mouseClick(findChild(card, "onboarding-import-profile"))
            compare(model.calls[model.calls.length - 1], "chooseProfileFile:false")
            model.profileMessage = "old"
            mouseClick(findChild(card, "onboarding-add-subscription"))
            compare(model.profileMessage, "")
            const subscription = findChild(card, "overview-subscription-sheet")
            tryCompare(subscription, "opened", true)
            compare(subscription.item.objectName, "subscription-editor-sheet")
            compare(subscription.item.urlText, "")
            subscription.close()
            tryCompare(subscription, "visible", false)
            mouseClick(findChild(card, "onboarding-cloud-sync"))
            const cloud = findChild(card, "overview-cloud-sync-sheet")
            tryCompare(cloud, "opened", true)
            verify(cloud.item)
            cloud.close()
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
            verify(ids.indexOf("node.Proxy.Tokyo") < ids.indexOf("page.overview"))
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

        // A provider waiting for approval: while the setup runs its prompt
        // is up and the row only waits; once the run is over the row asks
        // again. The dots and the accessories read as words.
        function test_network_setup_asks_again_only_once_its_prompt_is_gone() {
            const model = createTemporaryObject(modelComponent, root, {
                networkSetupSteps: [{ engine: "transparent", state: "ready" }, { engine: "tun", state: "awaitingApproval" }],
                networkSetupPrimaryAction: "waiting", isRunningNetworkSetup: true })
            const view = createTemporaryObject(setupComponent, root, { model: model })
            const tun = findChild(view, "network-setup-tun")
            compare(tun.accessory, "waiting")
            compare(findChild(view, "network-setup-tun-waiting").Accessible.name, "Waiting for you")
            compare(findChild(view, "network-setup-transparent-status").Accessible.name, "Ready")
            compare(findChild(view, "onboarding-page-dots").Accessible.name, "Page 2 of 3")
            model.isRunningNetworkSetup = false
            model.networkSetupPrimaryAction = "retry"
            compare(tun.accessory, "action")
            const askAgain = findChild(view, "network-setup-open-settings-tun")
            verify(askAgain.visible)
            mouseClick(askAgain)
            compare(model.calls, ["openNetworkExtensionSettings"])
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

        // Each override picker shows the model's policy: a pick the model
        // refuses stays on the old value, one it changes shows the change,
        // and the picker still follows the model afterwards.
        function test_dns_override_pickers_show_the_models_answer_data() {
            return [
                { tag: "resolution mode", picker: "dns-runtime-resolution-mode", field: "resolutionMode",
                  segment: 2, wanted: "fakeIP", changed: "normal", changedIndex: 1 },
                { tag: "ipv6", picker: "dns-runtime-ipv6", field: "ipv6",
                  segment: 2, wanted: "on", changed: "off", changedIndex: 1 },
                { tag: "respect rules", picker: "dns-runtime-respect-rules", field: "respectRules",
                  segment: 1, wanted: "off", changed: "on", changedIndex: 2 }]
        }
        function test_dns_override_pickers_show_the_models_answer(data) {
            const model = createTemporaryObject(dnsModelComponent, root)
            const page = createTemporaryObject(dnsComponent, root, { model: model })
            const picker = findChild(page, data.picker)
            verify(picker)
            // The menu's items live in its popup: the pick is sent as the
            // chosen item sends it.
            const wanted = picker.options[data.segment].value
            compare(wanted, data.wanted)

            model.answer = policy => model.dnsRuntimePolicy
            picker.picked(wanted)
            compare(model.asked.length, 1)
            compare(model.asked[0][data.field], data.wanted)
            compare(picker.selection, "followProfile", "refused: the picker stays on the model's value")

            model.answer = policy => {
                const kept = Object.assign({}, policy)
                kept[data.field] = data.changed
                return kept
            }
            picker.picked(wanted)
            compare(picker.selection, data.changed, "the model's changed value shows")

            const reset = Object.assign({}, model.dnsRuntimePolicy)
            reset[data.field] = "followProfile"
            model.dnsRuntimePolicy = reset
            compare(picker.selection, "followProfile", "the picker follows the model after the clicks")
        }
    }
}
