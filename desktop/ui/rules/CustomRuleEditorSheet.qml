import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Profiles
import Corvane.Rules

// Adds or edits one custom rule, in a form or as one rule line, or pastes
// many lines at once while adding. The input is validated as it is typed
// by the same checks the engine's rule reader applies; "Verify rule" runs
// the rule through a simulated match against the active profile's rules.
ProfileSheet {
    id: sheet
    // The rule to edit ({ id, kind, value, target, noResolve, comment,
    // line }), or null to add one.
    property var initialRule: null
    // Stores one rule: onSave(rule, done(ok)); null lets the model add or
    // update it.
    property var onSave: null
    property var bridge: RuleEditorBridge
    readonly property bool isEditing: initialRule !== null && initialRule !== undefined
    readonly property var kinds: bridge.kinds()

    property string mode: "form"
    property string rawText: isEditing ? initialRule.line : ""
    property string selectedKind: isEditing ? initialRule.kind : "DOMAIN-SUFFIX"
    property string ruleValue: isEditing ? initialRule.value : ""
    property string targetKind: !isEditing ? "DIRECT" : initialRule.target === "DIRECT" ? "DIRECT"
                              : initialRule.target === "REJECT" ? "REJECT" : "PROXY"
    property string customTargetName: isEditing && targetKind === "PROXY" ? initialRule.target : ""
    property bool noResolve: isEditing ? !!initialRule.noResolve : false
    property string comment: isEditing && initialRule.comment ? initialRule.comment : ""
    property bool saving: false
    property bool saveFailed: false
    property bool hasTested: false
    property var testResult: null
    property string testExplanation: ""

    readonly property string resolvedTarget: targetKind === "PROXY"
        ? (customTargetName.trim().length > 0 ? customTargetName.trim() : "Proxy") : targetKind
    readonly property bool hasInput: (mode === "raw" ? rawText : ruleValue).replace(/^[ \t]+|[ \t]+$/g, "").length > 0
    readonly property var batchReport: mode === "raw" && !isEditing ? bridge.parseBatch(rawText, resolvedTarget, model) : null
    readonly property var batchRules: batchReport && batchReport.accepted.length > 0 ? batchReport.accepted : null
    readonly property var check: {
        if (!hasInput)
            return { valid: false, message: tr("Enter a rule value.") }
        if (mode === "raw") {
            if (batchReport) {
                if (batchReport.accepted.length === 0)
                    return { valid: false, message: batchReport.rejected.length > 0 ? batchReport.rejected[0].reason
                                                                                   : tr("Enter a rule value.") }
                return { valid: true, rule: batchReport.accepted[0] }
            }
            const parsed = bridge.parseLine(rawText, model)
            return parsed.ok ? { valid: true, rule: parsed } : { valid: false, message: parsed.message }
        }
        const result = bridge.validate(selectedKind, ruleValue, resolvedTarget, noResolve && supportsNoResolve, model)
        return result.valid ? { valid: true, rule: { kind: selectedKind, value: ruleValue.trim(), target: resolvedTarget,
                                                     noResolve: noResolve && supportsNoResolve, line: result.line } }
                            : { valid: false, message: result.message }
    }
    readonly property string validationMessage: check.valid ? "" : check.message
    readonly property var candidateRule: check.valid ? check.rule : null
    readonly property bool supportsNoResolve: ["IP-CIDR", "IP-CIDR6", "GEOIP"].indexOf(selectedKind) >= 0
    readonly property bool hasUnsavedChanges: {
        if (!isEditing)
            return rawText.length > 0 || ruleValue.length > 0 || comment.length > 0 || customTargetName.length > 0
                || noResolve || selectedKind !== "DOMAIN-SUFFIX" || targetKind !== "DIRECT"
        return rawText !== initialRule.line || selectedKind !== initialRule.kind || ruleValue !== initialRule.value
            || resolvedTarget !== initialRule.target || noResolve !== !!initialRule.noResolve
            || comment !== (initialRule.comment || "")
    }

    objectName: "custom-rule-editor-sheet"
    width: 620
    symbol: "list.bullet"
    tint: VeskPalette.purple
    title: tr(isEditing ? "Edit Custom Rule" : "Add Custom Rule")
    subtitle: tr("Custom rules are checked before every rule of the active profile.")
    isDirty: hasUnsavedChanges
    isSaving: saving
    contentSpacing: 14
    primaryObjectName: "save-custom-rule"
    primaryTitle: tr("Save rule")
    primaryEnabled: validationMessage.length === 0
    initialFocusItem: valueField
    leadingButtons: [
        SheetButton {
            objectName: "verify-custom-rule"
            text: sheet.tr("Verify rule")
            systemImage: "shield.fill"
            enabled: sheet.validationMessage.length === 0 && !sheet.saving
            onClicked: sheet.verifyRule()
        }
    ]

    function tr(key) {
        return VeskEnvironment.localized(key)
    }
    function placeholder(kind) {
        switch (kind) {
        case "DOMAIN-SUFFIX": return tr("e.g. example.com")
        case "DOMAIN": return tr("e.g. api.example.com")
        case "DOMAIN-KEYWORD": return tr("e.g. tailscale or internal")
        case "IP-CIDR": return tr("e.g. 100.64.0.0/10 or 192.168.1.0/24")
        case "IP-CIDR6": return tr("e.g. fd7a:115c:a1e0::/48")
        case "GEOIP": return tr("e.g. CN or US")
        case "GEOSITE": return tr("e.g. openai, apple, cn or netflix")
        case "DST-PORT": return tr("e.g. 443, 80 or 853")
        }
        return ""
    }
    // The destination a simulated match tests for a rule.
    function simulatedDestination(rule) {
        switch (rule.kind) {
        case "DOMAIN-KEYWORD": return "service." + rule.value + ".com"
        case "IP-CIDR": case "IP-CIDR6": {
            const part = rule.value.split("/").find(p => p.length > 0)
            return part !== undefined ? part : rule.value
        }
        case "GEOIP": return "1.1.1.1"
        case "GEOSITE": case "DST-PORT": return "www.example.org"
        }
        return rule.value
    }
    function verifyRule() {
        hasTested = true
        testResult = null
        testExplanation = ""
        const rule = candidateRule
        if (!rule) {
            testExplanation = tr("Rule validation failed")
            return
        }
        if (rule.kind === "VESK-APP") {
            testExplanation = tr("Application rules match the app that opens a connection, so they cannot be tested by destination.")
            return
        }
        const profileRules = model && model.activeProfileSummary && model.activeProfileSummary.rules
                           ? model.activeProfileSummary.rules : []
        const rules = [{ kind: rule.kind, payload: rule.value, target: rule.target, isCustom: true,
                         options: rule.noResolve ? ["no-resolve"] : [] }].concat(profileRules)
        const assessment = bridge.assess(simulatedDestination(rule), rules, rules.length)
        if (assessment.outcome === "match")
            testResult = assessment
        else if (assessment.outcome === "undecidable")
            testExplanation = tr("Rule created; IP/GEO rules are evaluated at runtime by core DNS resolution.")
        else if (assessment.outcome === "noMatch")
            testExplanation = tr("No match found for simulated destination; please verify rule.")
        else
            testExplanation = tr("Invalid simulated destination address.")
    }
    onPrimaryClicked: {
        const finish = ok => {
            sheet.saving = false
            if (ok)
                sheet.dismissed()
            else
                sheet.saveFailed = true
        }
        if (batchRules && batchRules.length > 1) {
            saving = true
            saveFailed = false
            const note = comment.trim()
            const rules = batchRules.map(r => Object.assign({}, r, { comment: r.comment || note }))
            if (model && typeof model.importCustomRules === "function")
                model.importCustomRules(rules, finish)
            else
                saving = false
            return
        }
        const rule = candidateRule
        if (!rule)
            return
        const stored = Object.assign({}, rule, { comment: comment.trim(), id: isEditing ? initialRule.id : "" })
        saving = true
        saveFailed = false
        if (onSave)
            onSave(stored, finish)
        else if (model && isEditing && typeof model.updateCustomRule === "function")
            model.updateCustomRule(stored, finish)
        else if (model && !isEditing && typeof model.addCustomRule === "function")
            model.addCustomRule(stored, finish)
        else
            saving = false
    }

    VeskSegmentedPicker {
        objectName: "custom-rule-mode"
        options: [{ value: "form", title: sheet.tr("Form") }, { value: "raw", title: sheet.tr("Skarn Rule Text") }]
        selection: sheet.mode
        onSelectionChanged: sheet.mode = selection
    }

    Column {
        visible: sheet.mode === "form"
        width: parent.width
        spacing: 10
        NodeFieldRow {
            width: parent.width
            label: sheet.tr("Rule type")
            MenuButton {
                objectName: "custom-rule-kind"
                title: sheet.selectedKind
                items: sheet.kinds.map(k => ({ id: "kind-" + k.value, title: k.title }))
                onTriggered: id => sheet.selectedKind = id.substring(5)
            }
        }
        NodeFieldRow {
            width: parent.width
            label: sheet.tr("Match value")
            SheetTextField {
                id: valueField
                objectName: "custom-rule-value"
                width: parent.width
                placeholderText: sheet.placeholder(sheet.selectedKind)
                text: sheet.ruleValue
                invalid: sheet.hasInput && sheet.validationMessage.length > 0
                onTextEdited: sheet.ruleValue = text
            }
        }
        NodeFieldRow {
            width: parent.width
            label: sheet.tr("Target")
            MenuButton {
                objectName: "custom-rule-target"
                title: sheet.targetKind === "DIRECT" ? sheet.tr("Direct (DIRECT)")
                     : sheet.targetKind === "REJECT" ? sheet.tr("Reject (REJECT)") : sheet.tr("Proxy node or group")
                items: [{ id: "target-DIRECT", title: sheet.tr("Direct (DIRECT)") },
                        { id: "target-REJECT", title: sheet.tr("Reject (REJECT)") },
                        { id: "target-PROXY", title: sheet.tr("Proxy node or group") }]
                onTriggered: id => sheet.targetKind = id.substring(7)
            }
        }
        NodeFieldRow {
            visible: sheet.targetKind === "PROXY"
            width: parent.width
            label: sheet.tr("Node or group name")
            SheetTextField {
                objectName: "custom-rule-target-name"
                width: parent.width
                placeholderText: "Proxy"
                text: sheet.customTargetName
                onTextEdited: sheet.customTargetName = text
            }
        }
        VeskRowToggle {
            objectName: "custom-rule-no-resolve"
            visible: sheet.supportsNoResolve
            width: parent.width
            label: sheet.tr("Don't resolve the name (no-resolve)")
            checked: sheet.noResolve
            onToggled: sheet.noResolve = checked
        }
    }

    Rectangle {
        visible: sheet.mode === "raw"
        width: parent.width
        height: 96
        radius: 5
        color: VeskPalette.textBackground
        border.color: VeskPalette.separator
        T.TextArea {
            objectName: "custom-rule-raw"
            anchors.fill: parent
            padding: 8
            wrapMode: TextEdit.WrapAnywhere
            font: VeskType.font(VeskType.callout, Font.Normal, true)
            color: VeskPalette.primaryText
            placeholderText: "DOMAIN-SUFFIX,example.com,DIRECT"
            placeholderTextColor: VeskPalette.mutedText
            text: sheet.rawText
            onTextChanged: if (text !== sheet.rawText) sheet.rawText = text
        }
    }
    Text {
        objectName: "custom-rule-batch-summary"
        visible: !!sheet.batchReport && (sheet.batchReport.accepted.length > 1 || sheet.batchReport.rejected.length > 0)
        width: parent.width
        wrapMode: Text.Wrap
        color: VeskPalette.secondaryText
        font: VeskType.font(VeskType.caption)
        text: {
            const report = sheet.batchReport
            if (!report)
                return ""
            const parts = [VeskEnvironment.localizedFormat("%lld rules will be imported.", [report.accepted.length])]
            if (report.rejected.length > 0)
                parts.push(VeskEnvironment.localizedFormat("%lld unsupported lines will be skipped (line %@).",
                                                           [report.rejected.length,
                                                            report.rejected.map(r => r.lineNumber).join(", ")]))
            if (report.exceededLimit)
                parts.push(VeskEnvironment.localizedFormat("Only the first %lld rules are read from one paste.", [500]))
            return parts.join(" ")
        }
    }

    NodeFieldRow {
        width: parent.width
        label: sheet.tr("Note (optional)")
        SheetTextField {
            objectName: "custom-rule-comment"
            width: parent.width
            placeholderText: sheet.tr("Note (optional)")
            text: sheet.comment
            onTextEdited: sheet.comment = text
        }
    }

    MessageLine {
        objectName: "custom-rule-validation"
        visible: sheet.hasInput
        width: parent.width
        isError: sheet.validationMessage.length > 0
        text: sheet.validationMessage.length > 0 ? sheet.validationMessage : sheet.tr("Rule syntax is valid and active")
    }

    VeskPanel {
        objectName: "custom-rule-test-card"
        visible: sheet.hasTested
        width: parent.width
        contentItem: Item {
          implicitHeight: testLine.implicitHeight + 24
          MessageLine {
            id: testLine
            objectName: "custom-rule-test-result"
            x: 12
            y: 12
            width: parent.width - 24
            kind: sheet.testResult ? "result" : "note"
            symbol: sheet.testResult ? "checkmark" : "questionmark.circle"
            text: sheet.testResult
                  ? VeskEnvironment.localizedFormat("Matches rule %lld: %@ → %@",
                        [sheet.testResult.ruleNumber,
                         sheet.testResult.kind + (sheet.testResult.payload ? "," + sheet.testResult.payload : ""),
                         sheet.testResult.target])
                  : sheet.testExplanation
          }
        }
    }
    VeskInlineMessage {
        objectName: "custom-rule-save-failure"
        visible: sheet.saveFailed
        width: parent.width
        kind: "failure"
        text: sheet.model && sheet.model.customRuleMessage ? sheet.model.customRuleMessage
                                                           : sheet.tr("Could not save the rule. Try again.")
    }
}
