import QtQuick
import QtTest
import Corvane.Design
import Corvane.DesignCore
import Corvane.Profiles
import Corvane.Rules

// The custom-rule editor over a model that records what it is handed: the
// sheet's texts and identifiers in both modes, validation as typed, the
// batch paste and its summary, the simulated match, saving, and the
// unsaved-changes guard.
Item {
    id: root
    width: 900
    height: 800

    QtObject {
        id: fakeModel
        property var activeProfileSummary: ({ rules: [
            { kind: "DOMAIN-SUFFIX", payload: "ads.example", target: "REJECT", options: [] },
            { kind: "MATCH", target: "Proxy", options: [] }] })
        property string customRuleMessage: ""
        property var added: null
        property var updated: null
        property var imported: null
        property var pending
        // The shipped GeoSite database knows only "cn".
        function geoSiteRejection(value) {
            const code = String(value).split("@")[0].toLowerCase()
            return code === "cn" ? "" : "GEOSITE category " + code + " is not in the routing database. Check the spelling, for example cn, apple or openai."
        }
        function addCustomRule(rule, done) { added = rule; pending = done }
        function updateCustomRule(rule, done) { updated = rule; pending = done }
        function importCustomRules(rules, done) { imported = rules; pending = done }
    }
    Component {
        id: editorComponent
        CustomRuleEditorSheet { model: fakeModel }
    }
    Component {
        id: signalSpy
        SignalSpy {}
    }

    TestCase {
        name: "RuleEditor"
        when: windowShown

        // Rows that appear and go fade; the test reads them at once.
        function initTestCase() { VeskEnvironment.reduceMotion = true }
        function cleanupTestCase() { VeskEnvironment.reduceMotion = false }
        function init() {
            fakeModel.added = null
            fakeModel.updated = null
            fakeModel.imported = null
            fakeModel.customRuleMessage = ""
        }

        function makeEditor(properties) {
            const sheet = createTemporaryObject(editorComponent, root, properties || {})
            verify(sheet)
            return sheet
        }
        function placeholderOf(sheet, name) {
            return findChild(sheet, name).placeholderText
        }
        function shown(sheet, name) {
            const item = findChild(sheet, name)
            verify(item, name)
            return item.visible
        }
        function editedRule(properties) {
            return Object.assign({ id: "R1", kind: "DOMAIN", value: "a.example", target: "REJECT", noResolve: false,
                                   isEnabled: false, comment: "", line: "DOMAIN,a.example,REJECT" }, properties || {})
        }

        function test_the_sheets_texts_and_identifiers() {
            const sheet = makeEditor()
            compare(sheet.title, "Add Custom Routing Rule")
            compare(sheet.subtitle, "Custom rules take top priority in traffic matching.")
            compare(sheet.symbol, "arrow.triangle.branch")
            compare(sheet.minimumWidth, 460)
            compare(sheet.width, 520)
            const picker = findChild(sheet, "custom-rule-input-mode")
            compare(picker.accessibilityLabel, "Input mode")
            compare(picker.options.map(o => o.title), ["Form", "Skarn Rule Text"])
            compare(picker.options.map(o => o.value), ["form", "raw"])
            compare(findChild(sheet, "verify-custom-rule").text, "Verify rule")
            compare(findChild(sheet, "verify-custom-rule").systemImage, "checkmark.shield")
            compare(findChild(sheet, "save-custom-rule").text, "Save rule")
            compare(findChild(sheet, "sheet-cancel-button").text, "Cancel")

            // The form: kind, match, action and note rows, each placeholder
            // following the kind.
            const kind = findChild(sheet, "custom-rule-kind")
            compare(kind.items.map(i => i.title),
                    ["DOMAIN-SUFFIX", "DOMAIN", "DOMAIN-KEYWORD", "IP-CIDR", "IP-CIDR6", "GEOIP", "GEOSITE", "DST-PORT"])
            compare(findChild(sheet, "custom-rule-target").items.map(i => i.title),
                    ["Direct (DIRECT)", "Reject (REJECT)", "Proxy node or group"])
            compare(findChild(sheet, "custom-rule-target").title, "Direct (DIRECT)")
            for (const [k, text] of [["DOMAIN-KEYWORD", "e.g. tailscale or internal"],
                                     ["IP-CIDR", "e.g. 100.64.0.0/10 or 192.168.1.0/24"],
                                     ["IP-CIDR6", "e.g. fd7a:115c:a1e0::/48"], ["GEOIP", "e.g. CN or US"],
                                     ["GEOSITE", "e.g. openai, apple, cn or netflix"], ["DST-PORT", "e.g. 443, 80 or 853"]]) {
                sheet.selectedKind = k
                compare(placeholderOf(sheet, "custom-rule-value-field"), text, k)
            }
            for (const k of ["DOMAIN-SUFFIX", "DOMAIN"]) {
                sheet.selectedKind = k
                verify(placeholderOf(sheet, "custom-rule-value-field").indexOf("e.g. ") === 0, k)
            }
            compare(placeholderOf(sheet, "custom-rule-note-field"), "Optional, e.g. Tailscale node / local service")
            // The no-resolve switch only for the IP and country kinds; the
            // node row only for a named target.
            verify(!shown(sheet, "custom-rule-no-resolve"))
            for (const k of ["IP-CIDR", "IP-CIDR6", "GEOIP"]) {
                sheet.selectedKind = k
                verify(shown(sheet, "custom-rule-no-resolve"), k)
            }
            compare(findChild(sheet, "custom-rule-no-resolve").label, "Match by IP without DNS lookup (no-resolve)")
            verify(!shown(sheet, "custom-rule-target-name"))
            findChild(sheet, "custom-rule-target").trigger("target-PROXY")
            compare(sheet.selectedTargetKind, "PROXY")
            verify(shown(sheet, "custom-rule-target-name"))
            compare(placeholderOf(sheet, "custom-rule-target-name"), "e.g. PROXY, Node Select, Auto…")
            verify(!shown(sheet, "custom-rule-raw-field"))

            // The raw mode: the rule line and the note.
            sheet.mode = "raw"
            verify(shown(sheet, "custom-rule-raw-field"))
            verify(!shown(sheet, "custom-rule-value-field"))
            verify(!shown(sheet, "custom-rule-kind"))
            compare(placeholderOf(sheet, "custom-rule-raw-field"),
                    "e.g. DOMAIN-SUFFIX,example.com,DIRECT or IP-CIDR,100.64.0.0/10,DIRECT,no-resolve")
            compare(placeholderOf(sheet, "custom-rule-note-field"), "Optional, e.g. Direct private subnet")
            compare(findChild(sheet, "custom-rule-raw-field").font.family, VeskType.monoFamily)

            const editing = makeEditor({ initialRule: editedRule() })
            compare(editing.title, "Edit Custom Routing Rule")
            compare(editing.mode, "form")
        }

        function test_validates_as_typed() {
            const sheet = makeEditor()
            const save = findChild(sheet, "save-custom-rule")
            const line = findChild(sheet, "custom-rule-validation")
            // No value: no line, and nothing to save.
            verify(!save.enabled)
            verify(!line.shown)
            compare(sheet.validationMessage, "Enter a value for the rule.")
            // The line's room is kept from the start: typing never moves
            // the fields (the sheet is centred on the page).
            const emptyHeight = sheet.height
            sheet.ruleValue = " \t"
            verify(!line.shown)
            sheet.selectedKind = "IP-CIDR"
            sheet.ruleValue = "10.0.0.0/33"
            verify(line.shown)
            compare(sheet.height, emptyHeight)
            verify(line.isError)
            verify(shown(sheet, "custom-rule-validation-warning"))
            verify(!save.enabled)
            verify(!findChild(sheet, "verify-custom-rule").enabled)
            sheet.ruleValue = "10.0.0.0/8"
            verify(!line.isError)
            compare(line.text, "Rule syntax is valid and active")
            verify(shown(sheet, "custom-rule-validation-valid"))
            compare(sheet.height, emptyHeight)
            verify(save.enabled)
            compare(sheet.candidateRule.line, "IP-CIDR,10.0.0.0/8,DIRECT")
            sheet.noResolve = true
            compare(sheet.candidateRule.line, "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve")
            // A hidden switch left on is not carried into a kind the engine
            // refuses it for.
            sheet.selectedKind = "DOMAIN"
            sheet.ruleValue = "a.example"
            compare(sheet.candidateRule.noResolve, false)
            compare(sheet.candidateRule.line, "DOMAIN,a.example,DIRECT")
            // The value as typed: blanks around it are not a domain.
            sheet.ruleValue = "a.example "
            compare(sheet.validationMessage, "Enter a domain such as example.com.")
            sheet.ruleValue = "a.example"
            sheet.selectedTargetKind = "PROXY"
            compare(sheet.resolvedTarget, "Proxy")
            sheet.customTargetName = "  \t"
            compare(sheet.candidateRule.target, "Proxy")
            sheet.customTargetName = "  Streaming "
            compare(sheet.candidateRule.target, "Streaming")
            sheet.comment = " x "
            compare(sheet.candidateRule.comment, " x ")
        }

        function test_a_geosite_category_the_database_lacks_is_refused() {
            const sheet = makeEditor()
            sheet.selectedKind = "GEOSITE"
            sheet.ruleValue = "cn"
            compare(sheet.validationMessage, "")
            sheet.ruleValue = "Netflix"
            compare(sheet.validationMessage,
                    "GEOSITE category netflix is not in the routing database. Check the spelling, for example cn, apple or openai.")
            verify(!findChild(sheet, "save-custom-rule").enabled)
            // A paste: the unknown category is a skipped line with that
            // reason; other kinds are not checked.
            sheet.mode = "raw"
            sheet.rawSkarnString = "GEOSITE,cn,DIRECT\nGEOSITE,openai,REJECT\nDOMAIN,openai.example,REJECT"
            compare(sheet.batchRules.length, 2)
            compare(sheet.batchReport.rejected.length, 1)
            compare(sheet.batchReport.rejected[0].lineNumber, 2)
            verify(sheet.batchReport.rejected[0].reason.indexOf("GEOSITE category openai") === 0)
            // Without a shipped database nothing is refused.
            const open = makeEditor({ model: null })
            open.selectedKind = "GEOSITE"
            open.ruleValue = "netflix"
            compare(open.validationMessage, "")
        }

        function test_raw_lines_and_a_batch_paste() {
            const sheet = makeEditor()
            // Switching to the raw mode carries nothing over.
            sheet.ruleValue = "form.example"
            sheet.mode = "raw"
            compare(sheet.rawSkarnString, "")
            // An empty paste: no line shown, the parser's reason, nothing
            // to save.
            verify(!findChild(sheet, "custom-rule-validation").shown)
            compare(sheet.validationMessage,
                    "The text holds no rule. Enter one rule per line, such as DOMAIN-SUFFIX,example.com,DIRECT.")
            verify(!findChild(sheet, "save-custom-rule").enabled)
            verify(!shown(sheet, "custom-rule-batch-summary"))
            sheet.rawSkarnString = "# only a comment"
            compare(sheet.validationMessage,
                    "The text holds no rule. Enter one rule per line, such as DOMAIN-SUFFIX,example.com,DIRECT.")

            // Lines without a target take the form's.
            sheet.selectedTargetKind = "REJECT"
            sheet.rawSkarnString = "DOMAIN-SUFFIX,example.com"
            verify(sheet.validationMessage.length === 0)
            compare(sheet.candidateRule.target, "REJECT")
            compare(findChild(sheet, "custom-rule-batch-imported").text, "1 rules will be imported.")
            verify(!shown(sheet, "custom-rule-batch-skipped"))

            sheet.comment = " x "
            sheet.rawSkarnString = "DOMAIN-SUFFIX,a.example,DIRECT\n# note\nNOT-A-RULE,x\nDOMAIN,b.example,REJECT"
            compare(sheet.batchRules.length, 2)
            compare(sheet.batchRules.map(r => r.comment), ["x", "x"])
            compare(sheet.batchReport.rejected.length, 1)
            compare(sheet.batchReport.rejected[0].lineNumber, 3)
            verify(shown(sheet, "custom-rule-batch-summary"))
            compare(findChild(sheet, "custom-rule-batch-imported").text, "2 rules will be imported.")
            compare(findChild(sheet, "custom-rule-batch-skipped").text, "1 unsupported lines will be skipped (line 3).")
            verify(!shown(sheet, "custom-rule-batch-cut"))
            sheet.submit()
            compare(fakeModel.imported.length, 2)
            compare(fakeModel.imported[0].comment, "x")
            verify(sheet.isSaving)
            const closed = signalSpy.createObject(root, { target: sheet, signalName: "dismissed" })
            // A failed import keeps the sheet and its input; the model's
            // reason stands above the buttons.
            fakeModel.customRuleMessage = "Custom rules are limited to 512."
            fakeModel.pending(false)
            verify(sheet.saveFailed)
            verify(!sheet.isSaving)
            compare(closed.count, 0)
            verify(shown(sheet, "custom-rule-save-failure"))
            compare(findChild(sheet, "custom-rule-save-failure").text, "Custom rules are limited to 512.")

            // A paste with one accepted rule is saved as one new rule.
            sheet.rawSkarnString = "DOMAIN,c.example,DIRECT\nNOT-A-RULE"
            sheet.submit()
            compare(fakeModel.added.line, "DOMAIN,c.example,DIRECT")
        }

        // The skipped lines' numbers (at most 8, then ", …"), their help
        // (at most 20), and the cut at 500 rules.
        function test_the_summary_of_a_long_paste() {
            const sheet = makeEditor()
            sheet.mode = "raw"
            const bad = n => Array.from({ length: n }, (_, i) => "BAD-" + i).join("\n")
            sheet.rawSkarnString = "DOMAIN,a.example,DIRECT\n" + bad(9)
            compare(findChild(sheet, "custom-rule-batch-skipped").text,
                    "9 unsupported lines will be skipped (line 2, 3, 4, 5, 6, 7, 8, 9, …).")
            sheet.rawSkarnString = "DOMAIN,a.example,DIRECT\n" + bad(8)
            compare(findChild(sheet, "custom-rule-batch-skipped").text,
                    "8 unsupported lines will be skipped (line 2, 3, 4, 5, 6, 7, 8, 9).")
            sheet.rawSkarnString = "DOMAIN,a.example,DIRECT\n" + bad(25)
            const help = findChild(sheet, "custom-rule-batch-skipped").help.split("\n")
            compare(help.length, 20)
            verify(help[0].indexOf("2: BAD-0 — ") === 0, help[0])
            verify(help[19].indexOf("21: BAD-19 — ") === 0, help[19])

            sheet.rawSkarnString = Array.from({ length: 501 }, (_, i) => "DOMAIN,h" + i + ".example,DIRECT").join("\n")
            compare(sheet.batchRules.length, 500)
            verify(shown(sheet, "custom-rule-batch-cut"))
            compare(findChild(sheet, "custom-rule-batch-cut").text, "Only the first 500 rules are read from one paste.")
        }

        function test_verify_runs_a_simulated_match() {
            const sheet = makeEditor()
            sheet.ruleValue = "video.example"
            sheet.verifyRule()
            verify(sheet.testResult)
            compare(sheet.testResult.ruleNumber, 1)
            compare(sheet.testResult.target, "DIRECT")
            verify(findChild(sheet, "custom-rule-test-card").visible)
            compare(findChild(sheet, "custom-rule-test-result").text, "Simulated match: DOMAIN-SUFFIX -> DIRECT")

            sheet.selectedKind = "GEOIP"
            sheet.ruleValue = "CN"
            sheet.verifyRule()
            compare(sheet.testResult, null)
            compare(sheet.testExplanation, "Rule created; IP/GEO rules are evaluated at runtime by core DNS resolution.")
            compare(findChild(sheet, "custom-rule-test-result").text, sheet.testExplanation)

            // The destination each kind is tested with.
            for (const [k, value, destination] of [["DOMAIN-KEYWORD", "corp", "service.corp.com"],
                                                   ["IP-CIDR", "10.1.0.0/16", "10.1.0.0"], ["IP-CIDR", "/", "/"],
                                                   ["IP-CIDR6", "fd00::/8", "fd00::"], ["GEOIP", "US", "1.1.1.1"],
                                                   ["GEOSITE", "cn", "www.example.org"],
                                                   ["DST-PORT", "443", "www.example.org"], ["DOMAIN", "a.example", "a.example"]])
                compare(sheet.simulatedDestination({ kind: k, value: value }), destination, k + " " + value)
            // The edited rule alone when no profile is active.
            const alone = makeEditor({ model: null })
            alone.selectedKind = "IP-CIDR"
            alone.ruleValue = "10.0.0.0/8"
            alone.verifyRule()
            verify(alone.testResult)
            compare(alone.testResult.kind, "IP-CIDR")
        }

        function test_editing_keeps_the_rules_identity() {
            // In the form: the id and the switched-off state stay.
            const sheet = makeEditor({ initialRule: editedRule() })
            verify(!sheet.isDirty)
            compare(sheet.selectedTargetKind, "REJECT")
            compare(sheet.rawSkarnString, "DOMAIN,a.example,REJECT")
            sheet.mode = "raw"
            verify(!sheet.isDirty)
            sheet.mode = "form"
            sheet.ruleValue = "b.example"
            verify(sheet.isDirty)
            sheet.submit()
            compare(fakeModel.updated.id, "R1")
            compare(fakeModel.updated.isEnabled, false)
            compare(fakeModel.updated.line, "DOMAIN,b.example,REJECT")

            // As a raw line: the id, the note of the sheet, one line and no
            // summary.
            const raw = makeEditor({ initialRule: editedRule({ comment: "old" }) })
            raw.mode = "raw"
            verify(!shown(raw, "custom-rule-batch-summary"))
            compare(raw.batchReport, null)
            compare(findChild(raw, "custom-rule-raw-field").wrapMode, TextEdit.NoWrap)
            raw.rawSkarnString = "DOMAIN-SUFFIX,c.example,DIRECT"
            verify(raw.isDirty)
            raw.comment = "new"
            raw.submit()
            compare(fakeModel.updated.id, "R1")
            compare(fakeModel.updated.comment, "new")
            compare(fakeModel.updated.kind, "DOMAIN-SUFFIX")
            compare(fakeModel.updated.isEnabled, false)
            raw.isSaving = false
            raw.rawSkarnString = "DOMAIN-SUFFIX,a.example,DIRECT\nDOMAIN,b.example,DIRECT"
            verify(raw.validationMessage.length > 0)
        }

        function test_guard_and_save_of_one_rule() {
            const sheet = makeEditor()
            verify(!sheet.isDirty)
            sheet.comment = " "
            verify(sheet.isDirty)
            sheet.comment = ""
            sheet.selectedTargetKind = "REJECT"
            verify(sheet.isDirty)
            sheet.selectedTargetKind = "DIRECT"
            verify(!sheet.isDirty)
            sheet.ruleValue = " "
            verify(sheet.isDirty)
            sheet.requestCancel()
            verify(findChild(sheet, "discard-changes-dialog").visible)
            mouseClick(findChild(sheet, "discard-changes-keep"))
            sheet.ruleValue = "corp.example"
            sheet.submit()
            compare(fakeModel.added.line, "DOMAIN-SUFFIX,corp.example,DIRECT")
            compare(fakeModel.added.isEnabled, true)
            verify(sheet.isSaving)
            const closed = signalSpy.createObject(root, { target: sheet, signalName: "dismissed" })
            fakeModel.pending(true)
            compare(closed.count, 1)
            // Without the model's reason no failure line is drawn.
            const failing = makeEditor()
            failing.ruleValue = "corp.example"
            failing.submit()
            fakeModel.pending(false)
            verify(failing.saveFailed)
            verify(!shown(failing, "custom-rule-save-failure"))
        }
    }
}
