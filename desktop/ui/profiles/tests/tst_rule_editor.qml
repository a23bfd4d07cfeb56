import QtQuick
import QtTest
import Corvane.Design
import Corvane.Profiles
import Corvane.Rules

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
        property var imported: null
        property var pending
        // The shipped GeoSite database knows only "cn".
        function geoSiteRejection(value) {
            const code = String(value).split("@")[0].toLowerCase()
            return code === "cn" ? "" : "GEOSITE category " + code + " is not in the routing database. Check the spelling, for example cn, apple or openai."
        }
        function addCustomRule(rule, done) { added = rule; pending = done }
        function importCustomRules(rules, done) { imported = rules; pending = done }
    }
    Component {
        id: editorComponent
        CustomRuleEditorSheet { model: fakeModel }
    }

    TestCase {
        name: "RuleEditor"
        when: windowShown

        function makeEditor(properties) {
            const sheet = createTemporaryObject(editorComponent, root, properties || {})
            verify(sheet)
            return sheet
        }

        function test_validates_as_typed() {
            const sheet = makeEditor()
            const save = findChild(sheet, "save-custom-rule")
            const line = findChild(sheet, "custom-rule-validation")
            verify(!save.enabled)
            verify(!line.visible)
            sheet.selectedKind = "IP-CIDR"
            sheet.ruleValue = "10.0.0.0/33"
            verify(line.visible)
            verify(line.isError)
            verify(!save.enabled)
            verify(!findChild(sheet, "verify-custom-rule").enabled)
            sheet.ruleValue = "10.0.0.0/8"
            verify(!line.isError)
            compare(line.text, "Rule syntax is valid and active")
            verify(save.enabled)
            compare(sheet.candidateRule.line, "IP-CIDR,10.0.0.0/8,DIRECT")
            sheet.noResolve = true
            compare(sheet.candidateRule.line, "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve")
            sheet.targetKind = "PROXY"
            compare(sheet.resolvedTarget, "Proxy")
            sheet.customTargetName = "  Streaming "
            compare(sheet.candidateRule.target, "Streaming")
        }

        function test_raw_lines_and_a_batch_paste() {
            const sheet = makeEditor()
            sheet.mode = "raw"
            sheet.rawText = "DOMAIN-SUFFIX,example.com"
            verify(sheet.validationMessage.length === 0)
            compare(sheet.candidateRule.target, "DIRECT")
            sheet.rawText = "DOMAIN-SUFFIX,a.example,DIRECT\n# note\nNOT-A-RULE,x\nDOMAIN,b.example,REJECT"
            compare(sheet.batchRules.length, 2)
            compare(sheet.batchReport.rejected.length, 1)
            compare(sheet.batchReport.rejected[0].lineNumber, 3)
            verify(findChild(sheet, "custom-rule-batch-summary").text.indexOf("2 rules will be imported.") === 0)
            sheet.submit()
            compare(fakeModel.imported.length, 2)
            const closed = signalSpy.createObject(root, { target: sheet, signalName: "dismissed" })
            fakeModel.pending(false)
            verify(sheet.saveFailed)
            compare(closed.count, 0)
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
            sheet.rawText = "GEOSITE,cn,DIRECT\nGEOSITE,openai,REJECT\nDOMAIN,openai.example,REJECT"
            compare(sheet.batchRules.length, 2)
            compare(sheet.batchReport.rejected.length, 1)
            compare(sheet.batchReport.rejected[0].lineNumber, 2)
            verify(sheet.batchReport.rejected[0].reason.indexOf("GEOSITE category openai") === 0)
        }

        function test_verify_runs_a_simulated_match() {
            const sheet = makeEditor()
            sheet.ruleValue = "video.example"
            sheet.verifyRule()
            verify(sheet.testResult)
            compare(sheet.testResult.ruleNumber, 1)
            compare(sheet.testResult.target, "DIRECT")
            verify(findChild(sheet, "custom-rule-test-card").visible)

            sheet.selectedKind = "GEOIP"
            sheet.ruleValue = "CN"
            sheet.verifyRule()
            compare(sheet.testResult, null)
            compare(sheet.testExplanation, "Rule created; IP/GEO rules are evaluated at runtime by core DNS resolution.")
        }

        function test_guard_and_save_of_one_rule() {
            const sheet = makeEditor()
            verify(!sheet.isDirty)
            sheet.ruleValue = " "
            verify(sheet.isDirty)
            sheet.requestCancel()
            verify(findChild(sheet, "discard-changes-dialog").visible)
            mouseClick(findChild(sheet, "discard-changes-keep"))
            sheet.ruleValue = "corp.example"
            sheet.submit()
            compare(fakeModel.added.line, "DOMAIN-SUFFIX,corp.example,DIRECT")
            verify(sheet.isSaving)
            const closed = signalSpy.createObject(root, { target: sheet, signalName: "dismissed" })
            fakeModel.pending(true)
            compare(closed.count, 1)

            const editing = makeEditor({ initialRule: { id: "R1", kind: "DOMAIN", value: "a.example", target: "REJECT",
                                                        noResolve: false, comment: "", line: "DOMAIN,a.example,REJECT" } })
            verify(!editing.isDirty)
            compare(editing.targetKind, "REJECT")
            editing.comment = "x"
            verify(editing.isDirty)
        }
    }
    Component {
        id: signalSpy
        SignalSpy {}
    }
}
