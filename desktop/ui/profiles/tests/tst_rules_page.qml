import QtQuick
import QtTest
import Corvane.Design
import Corvane.Profiles
import Corvane.Rules

// The rules page over a model that records its calls: the route preview
// (runs, outcomes, clear, quick tests, Locate), the profile list's filter
// and search, and the custom rules' controls.
Item {
    id: root
    width: 900
    height: 700

    QtObject {
        id: fakeModel
        property var activeProfileSummary: ({ totalRuleCount: 6, rules: [
            { id: 0, number: 1, kind: "DOMAIN-SUFFIX", payload: "corp.example", target: "DIRECT", isCustom: true, options: [] },
            { id: 1, number: 2, kind: "DOMAIN-SUFFIX", payload: "ads.example", target: "REJECT", options: [] },
            { id: 2, number: 3, kind: "GEOIP", payload: "CN", target: "direct", options: ["no-resolve"] },
            { id: 3, number: 4, kind: "DOMAIN-KEYWORD", payload: "video12", target: "REJECT-DROP", options: [] },
            { id: 4, number: 5, kind: "DOMAIN", payload: "x y.example", target: "Streaming", options: [] },
            { id: 5, number: 6, kind: "MATCH", target: "Proxy", options: [] }] })
        property var customRules: [
            { id: "C1", kind: "DOMAIN-SUFFIX", value: "corp.example", target: "DIRECT", isEnabled: true, noResolve: false, comment: "",
              line: "DOMAIN-SUFFIX,corp.example,DIRECT" },
            { id: "A1", kind: "VESK-APP", value: "org.example.app;", target: "DIRECT", isEnabled: true, noResolve: false, comment: "App" },
            { id: "C2", kind: "IP-CIDR", value: "10.0.0.0/8", target: "REJECT", isEnabled: false, noResolve: true, comment: " ",
              line: "IP-CIDR,10.0.0.0/8,REJECT,no-resolve" }]
        property string customRuleMessage: ""
        property bool customRuleMessageIsError: false
        property bool customRuleMessageConcernsApplication: false
        property bool canUndoCustomRuleDelete: false
        function undoCustomRuleDelete() { calls.push("undo") }
        property string routingMode: "rule"
        property string networkEngineMode: "transparent"
        property var applicationRules: [
            { id: "A1", title: "Editor", detail: "/usr/bin/editor", tooltip: "/usr/bin/editor", icon: "",
              bundlePath: "/usr/bin/editor", target: "G9", isEnabled: false }]
        property var applicationRuleTargets: [{ value: "DIRECT", title: "Direct" }, { value: "G1", title: "G1" },
                                              { value: "REJECT", title: "Block" }]
        property var connected: [{ key: "/usr/bin/tool", displayName: "Tool", icon: "", bundleIdentifier: "",
                                   bundlePath: "/usr/bin/tool" }]
        function connectedApplications() { return connected }
        function installedApplications() { return [{ name: "Browser", icon: "", path: "/usr/bin/browser" }] }
        function setApplicationRule(identifier, path, name, target) {
            calls.push("app " + identifier + "|" + path + "|" + name + "|" + target)
        }
        property var calls: []
        function toggleCustomRule(id) { calls.push("toggle " + id) }
        function moveCustomRule(id, direction) { calls.push("move " + id + " " + direction) }
        function removeCustomRule(id) { calls.push("remove " + id) }
    }
    Component {
        id: pageComponent
        RulesPage { model: fakeModel; width: 900; height: 700 }
    }

    TestCase {
        name: "RulesPage"
        when: windowShown

        property var restore: null
        function cleanup() {
            if (restore)
                restore()
            restore = null
            fakeModel.routingMode = "rule"
        }

        function makePage() {
            fakeModel.calls = []
            const page = createTemporaryObject(pageComponent, root)
            verify(page)
            waitForRendering(page)
            return page
        }

        function test_a_match_shows_the_rule_and_clear_returns_to_the_quick_tests() {
            const page = makePage()
            verify(findChild(page, "rule-quick-tests").visible)
            verify(!findChild(page, "rule-test-button").enabled)
            page.testQuery = "https://cdn.ads.example/x"
            verify(findChild(page, "rule-test-clear").visible)
            mouseClick(findChild(page, "rule-test-button"))
            compare(page.testResult.ruleNumber, 2)
            verify(findChild(page, "rule-test-result").visible)
            compare(findChild(page, "rule-test-result-title").text, "Matched Rule #2")
            compare(findChild(page, "rule-test-result-payload").text, "ads.example")
            verify(!findChild(page, "rule-quick-tests").visible)
            // Locate highlights; Clear keeps the highlight.
            mouseClick(findChild(page, "rule-test-locate"))
            compare(page.highlightedRuleID, 1)
            verify(findChild(page, "rule-row-1").isHighlighted)
            mouseClick(findChild(page, "rule-test-clear"))
            compare(page.testQuery, "")
            compare(page.testResult, null)
            verify(!page.hasAttemptedMatch)
            verify(findChild(page, "rule-quick-tests").visible)
            compare(page.highlightedRuleID, 1)
        }

        // The outcome follows the rules: a rule changed or deleted is tested
        // again at once. Direct's label draws the only arrow.
        function test_the_outcome_follows_a_change_of_the_rules() {
            const page = makePage()
            const summary = fakeModel.activeProfileSummary
            restore = () => fakeModel.activeProfileSummary = summary
            page.testQuery = "cdn.ads.example"
            page.runRouteTest()
            compare(page.testResult.ruleNumber, 2)
            verify(findChild(page, "rule-test-result-arrow").visible)
            fakeModel.activeProfileSummary = { totalRuleCount: 2, rules: [summary.rules[0], summary.rules[5]] }
            compare(page.testResult.ruleNumber, 6)
            compare(page.testResult.target, "Proxy")
            page.testQuery = "corp.example"
            page.runRouteTest()
            compare(page.testResult.target, "DIRECT")
            verify(!findChild(page, "rule-test-result-arrow").visible)
            // A query typed but not tested is not what a change re-tests.
            page.testQuery = "cdn.ads.example"
            fakeModel.activeProfileSummary = summary
            compare(page.testResult.ruleNumber, 1)
        }

        // The status line stands in the section of the rule it is about, with
        // Undo after a deletion.
        function test_the_status_line_sits_with_its_rules() {
            const page = makePage()
            restore = () => {
                fakeModel.customRuleMessage = ""
                fakeModel.customRuleMessageConcernsApplication = false
                fakeModel.canUndoCustomRuleDelete = false
            }
            fakeModel.customRuleMessage = "Custom rule added and active at top priority"
            fakeModel.customRuleMessageConcernsApplication = true
            verify(findChild(page, "application-rule-message").visible)
            verify(!findChild(page, "custom-rule-message").visible)
            fakeModel.customRuleMessage = "Custom rule deleted"
            fakeModel.customRuleMessageConcernsApplication = false
            fakeModel.canUndoCustomRuleDelete = true
            verify(findChild(page, "custom-rule-message").visible)
            verify(!findChild(page, "application-rule-message").visible)
            mouseClick(findChild(page, "custom-rule-message-undo"))
            compare(fakeModel.calls, ["undo"])
            // A success that ends on its time leaves its place: the rows
            // under it stay where the pointer aims.
            const line = findChild(page, "custom-rule-message")
            const height = line.height
            const rows = findChild(page, "custom-rules-empty")
            const rowsY = rows.mapToItem(page, 0, 0).y
            fakeModel.customRuleMessage = ""
            verify(line.visible)
            compare(line.opacity, 0)
            compare(line.height, height)
            compare(rows.mapToItem(page, 0, 0).y, rowsY)
        }

        // An application rule among the profile's rules shows its app.
        function test_an_application_rule_row_shows_its_app() {
            const page = makePage()
            const summary = fakeModel.activeProfileSummary
            restore = () => fakeModel.activeProfileSummary = summary
            fakeModel.activeProfileSummary = { totalRuleCount: 1, rules: [
                { id: 0, number: 1, kind: "VESK-APP", payload: ";/usr/bin/curl", title: "curl", target: "DIRECT", isCustom: true, options: [] }] }
            compare(findChild(findChild(page, "rule-row-0"), "rule-row-criterion").text, "curl")
            // Its kind is a word of the user's, not the engine's keyword.
            compare(findChild(findChild(page, "rule-row-0"), "rule-row-kind-text").text, "APP")
        }

        function test_outcomes_without_a_match_explain_themselves() {
            const page = makePage()
            // The fallback has no criterion: no payload in the row.
            page.testDestination("plain.example")
            compare(page.testResult.ruleNumber, 6)
            verify(!findChild(page, "rule-test-result-payload").visible)
            page.testDestination("not a host")
            compare(page.testResult, null)
            compare(findChild(page, "rule-test-explanation-text").text, "Enter a valid domain, IP address, or URL.")
            verify(findChild(page, "rule-test-explanation").visible)
            // An address reaches the country rule, which needs the database
            // (a name skips it: no-resolve).
            page.testDestination("8.8.8.8")
            compare(page.matchExplanation,
                    "Rule #3 needs data only available once connected, so the route is decided by the core.")
            // Blank text: Test stays disabled, Return still runs.
            page.testQuery = "  \n"
            verify(!findChild(page, "rule-test-button").enabled)
            const field = findChild(page, "rule-test-field")
            field.forceActiveFocus()
            keyClick(Qt.Key_Return)
            compare(page.matchExplanation, "Enter a valid domain, IP address, or URL.")
        }

        function test_a_quick_test_fills_the_field_and_runs() {
            const page = makePage()
            mouseClick(findChild(page, "rule-quick-test-github.com"))
            compare(page.testQuery, "github.com")
            compare(findChild(page, "rule-test-field").text, "github.com")
            verify(page.hasAttemptedMatch)
            compare(page.testResult.ruleNumber, 6)
        }

        function test_locate_on_a_hidden_rule_only_highlights() {
            const page = makePage()
            page.testDestination("ads.example")
            page.selectedAction = "Direct"
            page.locateMatchedRule(page.testResult)
            compare(page.highlightedRuleID, 1)
            compare(findChild(page, "rule-row-1"), null)
            page.selectedAction = "All"
            verify(findChild(page, "rule-row-1").isHighlighted)
        }

        // A profile of many rules draws the first rows the filters keep and
        // says how many there are; the search narrows them, and Locate
        // draws on to the rule it must reach.
        function test_a_long_profile_shows_its_first_rules_and_how_many_there_are() {
            const saved = fakeModel.activeProfileSummary
            restore = () => fakeModel.activeProfileSummary = saved
            const many = []
            for (let i = 0; i < 1200; ++i)
                many.push({ id: i, number: i + 1, kind: "DOMAIN-SUFFIX", payload: "site" + i + ".example",
                            target: i % 2 ? "DIRECT" : "REJECT", options: [] })
            many.push({ id: 1200, number: 1201, kind: "MATCH", target: "Proxy", options: [] })
            fakeModel.activeProfileSummary = { totalRuleCount: 1201, rules: many }
            const page = makePage()
            const notice = findChild(page, "rules-truncation-notice")
            verify(notice.visible)
            compare(findChild(notice, "truncation-notice-text").text, "Showing 500 of 1,201 items")
            verify(findChild(page, "rule-row-499") !== null)
            compare(findChild(page, "rule-row-500"), null)
            // Only what the filters keep is counted.
            page.selectedAction = "Direct"
            compare(findChild(notice, "truncation-notice-text").text, "Showing 500 of 600 items")
            page.selectedAction = "All"
            page.searchText = "site11"
            compare(page.shownRules.length, 111)
            verify(!notice.visible)
            compare(notice.height, 0)
            page.searchText = ""

            page.testDestination("www.site1150.example")
            compare(page.testResult.ruleId, 1150)
            page.locateMatchedRule(page.testResult)
            verify(findChild(page, "rule-row-1150") !== null)
            compare(findChild(notice, "truncation-notice-text").text, "Showing 1,151 of 1,201 items")
            const scroll = findChild(page, "rules-scroll")
            tryVerify(() => scroll.contentY > 0, 5000)
            verify(findChild(page, "rule-row-1150").isHighlighted)
        }

        function test_filter_counts_and_search() {
            const page = makePage()
            const titles = findChild(page, "rules-action-filter").options.map(o => o.title)
            // "direct" counts as Direct; "REJECT-DROP" as Proxy.
            compare(titles, ["All 6", "Proxy 3", "Direct 2", "Reject 1"])
            page.searchText = "GEOIP"
            compare(page.filteredRules.map(r => r.number), [3])
            page.searchText = "12"
            compare(page.filteredRules.map(r => r.number), [4])
            page.searchText = "6"
            compare(page.filteredRules.map(r => r.number), [6])
            page.searchText = " "
            compare(page.filteredRules.map(r => r.number), [5])
            page.searchText = "fallback"
            compare(page.filteredRules.length, 0)
            page.searchText = "nothing"
            page.selectedAction = "Reject"
            verify(findChild(page, "rules-no-results").visible)
            verify(findChild(page, "rules-toolbar").visible)
            // The counts follow the rules, not the search.
            compare(findChild(page, "rules-action-filter").options[0].title, "All 6")
        }

        function test_the_routing_mode_note_and_the_empty_profile() {
            const page = makePage()
            verify(!findChild(page, "rule-distribution-mode-note").visible)
            fakeModel.routingMode = "global"
            compare(findChild(page, "rule-distribution-mode-note-text").text,
                    "Global mode does not match rules; all traffic goes through the proxy.")
            verify(findChild(page, "rule-distribution-mode-note").visible)
            fakeModel.routingMode = "rule"
            verify(!findChild(page, "rule-distribution-mode-note").visible)
            const before = fakeModel.activeProfileSummary
            fakeModel.activeProfileSummary = { rules: [] }
            verify(findChild(page, "profile-rules-empty").visible)
            verify(!findChild(page, "rules-toolbar").visible)
            verify(!findChild(page, "rules-no-results").visible)
            fakeModel.activeProfileSummary = before
        }

        function test_custom_rule_rows_reach_the_model() {
            const page = makePage()
            // The application rule between the two is not part of the list.
            compare(page.visibleCustomRules.map(r => r.id), ["C1", "C2"])
            verify(!findChild(page, "custom-rule-move-up-C1").enabled)
            verify(findChild(page, "custom-rule-move-down-C1").enabled)
            verify(findChild(page, "custom-rule-move-up-C2").enabled)
            verify(!findChild(page, "custom-rule-move-down-C2").enabled)
            mouseClick(findChild(page, "custom-rule-move-down-C1"))
            mouseClick(findChild(page, "custom-rule-toggle-C2"))
            mouseClick(findChild(page, "custom-rule-delete-C2"))
            compare(fakeModel.calls, ["move C1 down", "toggle C2", "remove C2"])
            // The switch shows the stored state, not the click.
            verify(!findChild(page, "custom-rule-toggle-C2").on)
            // A disabled rule is dimmed; a blank note still shows.
            verify(findChild(page, "custom-rule-comment-C2").visible)
            verify(!findChild(page, "custom-rule-comment-C1").visible)
            // Verify puts the value into the preview and runs it.
            mouseClick(findChild(page, "custom-rule-test-C1"))
            compare(page.testQuery, "corp.example")
            compare(page.testResult.ruleNumber, 1)
            // Edit opens the editor on the rule.
            mouseClick(findChild(page, "custom-rule-edit-C1"))
            verify(page.showAddRuleSheet)
            compare(page.editingRule.id, "C1")
        }

        function test_a_single_custom_rule_cannot_move_and_the_empty_list_offers_add() {
            const before = fakeModel.customRules
            fakeModel.customRules = [before[0]]
            const page = makePage()
            // The list is restored whatever fails below.
            restore = () => { fakeModel.customRules = before; fakeModel.customRuleMessage = "" }
            verify(!findChild(page, "custom-rule-move-up-C1").enabled)
            verify(!findChild(page, "custom-rule-move-down-C1").enabled)
            fakeModel.customRules = []
            fakeModel.customRuleMessage = "Custom rule deleted"
            verify(findChild(page, "custom-rules-empty").visible)
            verify(findChild(page, "custom-rule-message").visible)
            mouseClick(findChild(page, "add-first-custom-rule"))
            verify(page.showAddRuleSheet)
            compare(page.editingRule, null)
        }

        function test_target_labels_and_the_fallback_row() {
            const page = makePage()
            compare(findChild(page, "rule-row-2").children.length > 0, true)
            compare(findChild(findChild(page, "rule-row-2"), "rule-row-target-title").text, "Direct")
            compare(findChild(findChild(page, "rule-row-3"), "rule-row-target-title").text, "Reject")
            compare(findChild(findChild(page, "rule-row-4"), "rule-row-target-title").text, "Streaming")
            compare(findChild(findChild(page, "rule-row-5"), "rule-row-criterion").text, "Any remaining traffic (Fallback)")
        }

        function test_the_row_menu_offers_what_the_rule_has() {
            const page = makePage()
            const menu = findChild(page, "rule-row-menu")
            menu.rule = page.rules[5]
            verify(!menu.hasPayload)
            compare(menu.fullRule, "MATCH,Proxy")
            menu.rule = page.rules[1]
            compare(menu.fullRule, "DOMAIN-SUFFIX,ads.example,REJECT")
            menu.test("ads.example")
            compare(page.testQuery, "ads.example")
            compare(page.testResult.ruleNumber, 2)
        }

        function test_application_rules_section() {
            const page = makePage()
            const section = findChild(page, "application-rules-section")
            verify(!findChild(section, "application-rules-tun-note").visible)
            fakeModel.networkEngineMode = "tun"
            verify(findChild(section, "application-rules-tun-note").visible)
            fakeModel.networkEngineMode = "transparent"
            verify(!findChild(section, "application-rules-empty").visible)
            // A target the profile no longer has stays the row's last choice.
            const row = findChild(section, "application-rule-row")
            compare(row.choices.map(c => c.value), ["DIRECT", "G1", "REJECT", "G9"])
            compare(row.opacity, 0.6)
            const picker = findChild(section, "application-rule-target-A1")
            compare(picker.title, "G9")
            picker.trigger("target:G1")
            mouseClick(findChild(section, "application-rule-toggle-A1"))
            mouseClick(findChild(section, "application-rule-delete-A1"))
            compare(fakeModel.calls, ["app |/usr/bin/editor|Editor|G1", "toggle A1", "remove A1"])
            // The add menu: the connected apps, then the chooser.
            fakeModel.calls = []
            const menu = findChild(section, "add-application-rule")
            menu.open()
            compare(menu.items.map(i => i.header || i.title || (i.divider ? "-" : "")),
                    ["Connected now", "Tool", "-", "Choose an App…"])
            menu.trigger("connected:0")
            menu.trigger("choose")
            const chooser = findChild(section, "application-chooser")
            verify(chooser.opened || chooser.visible)
            compare(chooser.shown.length, 1)
            chooser.chosen(chooser.shown[0])
            compare(fakeModel.calls, ["app |/usr/bin/tool|Tool|DIRECT", "app |/usr/bin/browser|Browser|DIRECT"])
            chooser.close()
            // No connections: only the chooser.
            fakeModel.connected = []
            menu.open()
            compare(menu.items.length, 1)
            menu.trigger("choose")
            chooser.close()
        }

        function test_manage_bypass_rules_asks_for_the_settings() {
            const page = makePage()
            const spy = signalSpy.createObject(root, { target: page, signalName: "navigationRequested" })
            findChild(page, "manage-bypass-rules").clicked()
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], "com.corvane.desktop.navigate-to-settings")
            compare(spy.signalArguments[0][1], "bypass")
        }
    }
    Component {
        id: signalSpy
        SignalSpy {}
    }
}
