import QtQuick
import QtTest
import Corvane.Design
import Corvane.Proxies

// The Proxies page against a stand-in model: the latency test when the
// page opens, the selection refresh of the shown group, the node rows'
// help texts and menu.
Item {
    id: root
    width: 1000
    height: 760

    component FakeModel: QtObject {
        property string state: "connected"
        property bool hasActiveProfile: true
        property var proxyGroups: [
            { id: 0, name: "Proxy", type: "select", members: ["Tokyo 01", "Osaka 02", "DIRECT"] },
            { id: 1, name: "Auto", type: "url-test", members: ["Tokyo 01", "Osaka 02"] }
        ]
        property var proxies: [{ name: "Tokyo 01", type: "ss" }, { name: "Osaka 02", type: "vless" }]
        property var proxySelections: ({ "Proxy": { selected: "Tokyo 01", members: ["Tokyo 01", "Osaka 02", "DIRECT"] } })
        property var proxySelectionModes: ({})
        property var preferredProxyMembers: ({})
        property var proxySelectionMessages: ({})
        property var proxySelectionRequests: []
        property var proxyLatencyRequests: []
        property var memberLatencyRequests: []
        property var proxyLatencies: ({ "Proxy": { "Tokyo 01": 84 } })
        property var latencyMeasuredAt: ({ "Proxy": { "Tokyo 01": 1765972800000 } })
        property var proxySwitchLog: []
        property var customProxyGroups: []
        property var calls: []
        function testLatencyOnProxiesOpenIfNeeded(group) { calls = calls.concat(["open:" + group]) }
        function refreshProxySelectionIfStale(group) { calls = calls.concat(["refresh:" + group]) }
        function testLatency(group) { calls = calls.concat(["test:" + group]) }
        function testMemberLatency(member, group) { calls = calls.concat(["testMember:" + group + ":" + member]) }
        function requestProxySelection(group, member) { calls = calls.concat(["select:" + group + ":" + member]) }
        // Records the request and leaves the mode as it is (a refusal).
        function setProxySelectionMode(mode, group) { calls = calls.concat(["mode:" + group + ":" + mode]) }
    }
    Component {
        id: fakeModelComponent
        FakeModel {}
    }
    // The window's model in the app: the active profile and its override
    // record live in the profile library it holds, not in it.
    Component {
        id: modelWithLibraryComponent
        FakeModel {
            property QtObject profileLibrary: QtObject {
                property var activeProfile: ({ name: "p", yaml: "proxies:\n  - {name: \"JP Tokyo 01\", type: ss}\n"
                                                               + "  - {name: \"JP Osaka 02\", type: ss}\n" })
                property var activeProfileOverrides: ({ formatVersion: 1, customGroups: [{ name: "Mine", regions: ["JP"] }] })
                function saveProfileOverrides(record, done) { done(true) }
            }
        }
    }
    Component {
        id: pageComponent
        ProxiesView {}
    }

    TestCase {
        name: "ProxiesPage"
        when: windowShown

        function makePage(model) {
            const page = createTemporaryObject(pageComponent, root, { model: model, width: 1000, height: 760 })
            verify(page)
            return page
        }
        function countOf(list, value) {
            return list.filter(c => c === value).length
        }

        // The group sheets of the toolbar and a user-defined group's editor
        // work on the profile library's active profile.
        function test_theGroupSheetsReadTheProfileLibrary() {
            const model = createTemporaryObject(modelWithLibraryComponent, root)
            const page = makePage(model)
            verify(page.editCustomGroup("Mine"))
            compare(page.editedGroup.name, "Mine")
            page.dismissSheet()
            page.presentSheet("regionGroups")
            tryVerify(() => findChild(page, "region-row-JP") !== null)
        }

        function test_theFirstOpenTestsTheShownGroupOnceAndAnotherGroupAgain() {
            const model = createTemporaryObject(fakeModelComponent, root)
            const page = makePage(model)
            compare(countOf(model.calls, "open:Proxy"), 1)
            // A change of the model rebuilds the group objects, not the group.
            model.proxyLatencies = { "Proxy": { "Tokyo 01": 90 } }
            model.proxyGroups = model.proxyGroups.slice()
            compare(countOf(model.calls, "open:Proxy"), 1)
            page.select(model.proxyGroups[1])
            compare(countOf(model.calls, "open:Auto"), 1)
        }

        // The node-selection picker shows the model's mode: a pick the model
        // refuses stays on Manual, and the model's later change shows.
        function test_theSelectionModePickerShowsTheModelsMode() {
            const model = createTemporaryObject(fakeModelComponent, root)
            const page = makePage(model)
            const picker = findChild(page, "proxy-selection-mode-Proxy")
            verify(picker)
            const fastest = findChild(picker, "proxy-selection-mode-Proxy-segment-1")
            verify(fastest)
            fastest.clicked()
            compare(countOf(model.calls, "mode:Proxy:fastest"), 1)
            compare(picker.selectedIndex, 0, "refused: the picker stays on Manual")
            model.proxySelectionModes = { "Proxy": "failover" }
            compare(picker.selectedIndex, 2, "the picker follows the model after the click")
        }

        function test_aSelectGroupsPanelRefreshesWhenShownAndWhenTheConnectionChanges() {
            const model = createTemporaryObject(fakeModelComponent, root)
            const page = makePage(model)
            compare(countOf(model.calls, "refresh:Proxy"), 1)
            model.state = "disconnected"
            compare(countOf(model.calls, "refresh:Proxy"), 2)
            model.state = "connected"
            compare(countOf(model.calls, "refresh:Proxy"), 3)
            // A group that chooses by itself is not refreshed.
            page.select(model.proxyGroups[1])
            compare(countOf(model.calls, "refresh:Auto"), 0)
        }

        function test_helpTextsFollowTheMeasurementTimes() {
            const model = createTemporaryObject(fakeModelComponent, root)
            const page = makePage(model)
            const panel = page.panel
            verify(panel)
            verify(panel.testHelp.startsWith("Last tested at "))
            const tokyo = findChild(page, "proxy-node-Tokyo 01")
            const osaka = findChild(page, "proxy-node-Osaka 02")
            verify(tokyo.latencyHelp.startsWith("Last tested at "))
            compare(osaka.latencyHelp, "Test latency")
            const test = findChild(tokyo, "proxy-node-test-Tokyo 01")
            compare(test.Accessible.description, "Tests this node again")
            compare(findChild(page, "proxy-group-members-table").Accessible.name, "Proxy group members")
            model.latencyMeasuredAt = {}
            compare(panel.testHelp, "Test latency for current group nodes")
        }

        function test_theRowMenuSwitchesTestsAndCopies() {
            const model = createTemporaryObject(fakeModelComponent, root)
            const page = makePage(model)
            const osaka = findChild(page, "proxy-node-Osaka 02")
            const switchItem = findChild(osaka, "proxy-node-menu-switch")
            verify(switchItem.offered)
            verify(switchItem.enabled)
            switchItem.triggered()
            verify(model.calls.indexOf("select:Proxy:Osaka 02") >= 0)
            findChild(osaka, "proxy-node-menu-test").triggered()
            verify(model.calls.indexOf("testMember:Proxy:Osaka 02") >= 0)
            // The outlet has no latency and so no test entry.
            const direct = findChild(page, "proxy-node-DIRECT")
            verify(!findChild(direct, "proxy-node-menu-test").offered)
            // While a switch of the group runs, switching waits.
            model.proxySelectionRequests = ["Proxy"]
            verify(!findChild(osaka, "proxy-node-menu-switch").enabled)
            // Groups that choose by themselves offer no switch.
            page.select(model.proxyGroups[1])
            const auto = findChild(page, "proxy-node-Tokyo 01")
            verify(!findChild(auto, "proxy-node-menu-switch").offered)
        }
    }
}
