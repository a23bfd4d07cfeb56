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
// Each mode keeps its own fields: only the mode shown when the user
// verifies or saves counts.
ProfileSheet {
    id: sheet
    // The rule to edit ({ id, kind, value, target, noResolve, isEnabled,
    // comment, line }), or null to add one.
    property var initialRule: null
    // Stores one rule: onSave(rule, done(ok)); null lets the model add or
    // update it.
    property var onSave: null
    property var bridge: RuleEditorBridge
    readonly property bool isEditing: initialRule !== null && initialRule !== undefined
    readonly property var kinds: bridge.kinds()

    property string mode: "form"
    property string rawSkarnString: isEditing ? initialRule.line : ""
    property string selectedKind: isEditing ? initialRule.kind : "DOMAIN-SUFFIX"
    property string ruleValue: isEditing ? initialRule.value : ""
    property string selectedTargetKind: !isEditing ? "DIRECT" : initialRule.target === "DIRECT" ? "DIRECT"
                                      : initialRule.target === "REJECT" ? "REJECT" : "PROXY"
    property string customTargetName: isEditing && selectedTargetKind === "PROXY" ? initialRule.target : ""
    property bool noResolve: isEditing ? !!initialRule.noResolve : false
    property string comment: isEditing && initialRule.comment ? initialRule.comment : ""
    property bool saveFailed: false
    property bool hasTested: false
    property var testResult: null
    property string testExplanation: ""

    readonly property string resolvedTarget: selectedTargetKind === "PROXY"
        ? (customTargetName.trim().length > 0 ? customTargetName.trim() : "Proxy") : selectedTargetKind
    // White space around the text other than line breaks does not count.
    readonly property bool hasInput: (mode === "raw" ? rawSkarnString : ruleValue)
                                     .replace(/^[^\S\r\n]+|[^\S\r\n]+$/g, "").length > 0
    readonly property var batchReport: mode === "raw" && !isEditing
                                       ? bridge.parseBatch(rawSkarnString, resolvedTarget, model) : null
    // The accepted rules of a paste; those without a note of their own
    // take the sheet's.
    readonly property var batchRules: {
        if (!batchReport || batchReport.accepted.length === 0)
            return null
        const note = comment.trim()
        return batchReport.accepted.map(r => (r.comment && r.comment.length > 0) || note.length === 0
                                              ? r : Object.assign({}, r, { comment: note }))
    }
    // The no-resolve option only where the engine takes it: a hidden
    // switch left on would make a rule line the engine refuses.
    readonly property bool supportsNoResolve: ["IP-CIDR", "IP-CIDR6", "GEOIP"].indexOf(selectedKind) >= 0
    // { message } for input that does not hold, else { rule }.
    readonly property var check: {
        if (mode === "raw") {
            if (batchReport) {
                if (batchReport.accepted.length === 0)
                    return { message: batchReport.rejected.length > 0 ? batchReport.rejected[0].reason
                                                                      : batchReport.noRulesMessage }
                return { rule: batchRules[0] }
            }
            const parsed = bridge.parseLine(rawSkarnString, model)
            if (!parsed.ok)
                return { message: parsed.message }
            return { rule: Object.assign({}, parsed, { id: initialRule.id, isEnabled: initialRule.isEnabled !== false,
                                                       comment: comment.length > 0 ? comment : "" }) }
        }
        const result = bridge.validate(selectedKind, ruleValue, resolvedTarget, noResolve && supportsNoResolve, model)
        if (!result.valid)
            return { message: result.message }
        return { rule: { id: isEditing ? initialRule.id : "", kind: selectedKind, value: ruleValue,
                         target: resolvedTarget, noResolve: noResolve && supportsNoResolve,
                         isEnabled: isEditing ? initialRule.isEnabled !== false : true,
                         comment: comment.length > 0 ? comment : "", line: result.line } }
    }
    readonly property string validationMessage: check.message !== undefined ? check.message : ""
    readonly property var candidateRule: check.rule !== undefined ? check.rule : null
    readonly property bool hasUnsavedChanges: {
        if (!isEditing)
            return rawSkarnString.length > 0 || ruleValue.length > 0 || comment.length > 0 || customTargetName.length > 0
                || noResolve || selectedKind !== "DOMAIN-SUFFIX" || selectedTargetKind !== "DIRECT"
        return rawSkarnString !== initialRule.line || selectedKind !== initialRule.kind || ruleValue !== initialRule.value
            || resolvedTarget !== initialRule.target || noResolve !== !!initialRule.noResolve
            || comment !== (initialRule.comment || "")
    }

    objectName: "custom-rule-editor-sheet"
    width: 520
    minimumWidth: 460
    symbol: "arrow.triangle.branch"
    tint: VeskPalette.purple
    title: tr(isEditing ? "Edit Custom Routing Rule" : "Add Custom Routing Rule")
    subtitle: tr("Custom rules take top priority in traffic matching.")
    isDirty: hasUnsavedChanges
    contentSpacing: 14
    primaryObjectName: "save-custom-rule"
    primaryTitle: tr("Save rule")
    primaryEnabled: validationMessage.length === 0
    initialFocusItem: mode === "raw" ? rawField : valueField
    leadingButtons: [
        SheetButton {
            objectName: "verify-custom-rule"
            text: sheet.tr("Verify rule")
            systemImage: "checkmark.shield"
            enabled: sheet.validationMessage.length === 0 && !sheet.isSaving
            onClicked: sheet.verifyRule()
        }
    ]

    function tr(key) {
        return VeskText.get(key)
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
    function targetTitle(kind) {
        return kind === "DIRECT" ? tr("Direct (DIRECT)") : kind === "REJECT" ? tr("Reject (REJECT)")
                                                                           : tr("Proxy node or group")
    }
    // The line numbers of the first 8 skipped lines, ", …" after them
    // when there are more.
    function skippedLineNumbers(rejected) {
        const shown = rejected.slice(0, 8).map(r => String(r.lineNumber)).join(", ")
        return rejected.length > 8 ? shown + ", …" : shown
    }
    // The first 20 skipped lines with their reasons, one per line.
    function skippedLinesHelp(rejected) {
        return rejected.slice(0, 20).map(r => r.lineNumber + ": " + r.text + " — " + r.reason).join("\n")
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
        // The edited rule stands first, as custom rules do.
        const rules = [{ id: -1, number: 1, kind: rule.kind, payload: rule.value, target: rule.target,
                         isCustom: true }].concat(profileRules)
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
            sheet.isSaving = false
            if (ok)
                sheet.dismissed()
            else
                sheet.saveFailed = true
        }
        if (batchRules && batchRules.length > 1) {
            isSaving = true
            saveFailed = false
            if (model && typeof model.importCustomRules === "function")
                model.importCustomRules(batchRules, finish)
            else
                isSaving = false
            return
        }
        const rule = candidateRule
        if (!rule)
            return
        isSaving = true
        saveFailed = false
        if (onSave)
            onSave(rule, finish)
        else if (model && isEditing && typeof model.updateCustomRule === "function")
            model.updateCustomRule(rule, finish)
        else if (model && !isEditing && typeof model.addCustomRule === "function")
            model.addCustomRule(rule, finish)
        else
            isSaving = false
    }

    Item {
        width: parent.width
        implicitHeight: modePicker.implicitHeight
        height: implicitHeight
        VeskSegmentedPicker {
            id: modePicker
            objectName: "custom-rule-input-mode"
            anchors.horizontalCenter: parent.horizontalCenter
            accessibilityLabel: sheet.tr("Input mode")
            options: [{ value: "form", title: sheet.tr("Form") }, { value: "raw", title: sheet.tr("Skarn Rule Text") }]
            bindingTarget: sheet
            bindingProperty: "mode"
        }
    }

    VeskPanel {
        objectName: "custom-rule-fields"
        width: parent.width
        contentItem: Column {
            CustomRuleEditorRow {
                objectName: "custom-rule-kind-row"
                shows: sheet.mode === "form"
                label: sheet.tr("Rule kind")
                MenuButton {
                    objectName: "custom-rule-kind"
                    anchors.right: parent.right
                    title: sheet.selectedKind
                    Accessible.name: sheet.tr("Rule kind")
                    items: sheet.kinds.map(k => ({ id: "kind-" + k.value, title: k.title }))
                    onTriggered: id => sheet.selectedKind = id.substring(5)
                }
            }
            CustomRuleEditorRow {
                shows: sheet.mode === "form"
                label: sheet.tr("Match")
                SheetTextField {
                    id: valueField
                    objectName: "custom-rule-value-field"
                    width: parent.width
                    horizontalAlignment: TextInput.AlignRight
                    background: Item {}
                    placeholderText: sheet.placeholder(sheet.selectedKind)
                    Accessible.name: sheet.tr("Match")
                    text: sheet.ruleValue
                    onTextEdited: sheet.ruleValue = text
                }
            }
            CustomRuleEditorRow {
                shows: sheet.mode === "form" && sheet.supportsNoResolve
                VeskRowToggle {
                    objectName: "custom-rule-no-resolve"
                    width: parent.width
                    label: sheet.tr("Match by IP without DNS lookup (no-resolve)")
                    checked: sheet.noResolve
                    onToggled: sheet.noResolve = checked
                }
            }
            CustomRuleEditorRow {
                shows: sheet.mode === "form"
                label: sheet.tr("Action")
                MenuButton {
                    objectName: "custom-rule-target"
                    anchors.right: parent.right
                    title: sheet.targetTitle(sheet.selectedTargetKind)
                    Accessible.name: sheet.tr("Action")
                    items: ["DIRECT", "REJECT", "PROXY"].map(k => ({ id: "target-" + k, title: sheet.targetTitle(k) }))
                    onTriggered: id => sheet.selectedTargetKind = id.substring(7)
                }
            }
            CustomRuleEditorRow {
                shows: sheet.mode === "form" && sheet.selectedTargetKind === "PROXY"
                label: sheet.tr("Node or group")
                SheetTextField {
                    objectName: "custom-rule-target-name"
                    width: parent.width
                    horizontalAlignment: TextInput.AlignRight
                    background: Item {}
                    placeholderText: sheet.tr("e.g. PROXY, Node Select, Auto…")
                    Accessible.name: sheet.tr("Node or group")
                    text: sheet.customTargetName
                    onTextEdited: sheet.customTargetName = text
                }
            }
            CustomRuleEditorRow {
                shows: sheet.mode === "raw"
                label: sheet.tr("Rule")
                Flickable {
                    id: rawFlick
                    // One line while editing; while adding 1 to 5 lines,
                    // then it scrolls.
                    readonly property real lineHeight: rawMetrics.height
                    width: parent.width
                    // An empty field is as high as its placeholder's lines.
                    height: Math.min(Math.max(rawField.text.length > 0 ? rawField.contentHeight : rawPlaceholder.contentHeight,
                                              lineHeight),
                                     (sheet.isEditing ? 1 : 5) * lineHeight) + rawField.topPadding + rawField.bottomPadding
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds
                    FontMetrics {
                        id: rawMetrics
                        font: rawField.font
                    }
                    T.TextArea.flickable: T.TextArea {
                        id: rawField
                        objectName: "custom-rule-raw-field"
                        topPadding: 4
                        bottomPadding: 4
                        wrapMode: sheet.isEditing ? TextEdit.NoWrap : TextEdit.WrapAnywhere
                        font: VeskType.font(VeskType.body, Font.Normal, true)
                        color: VeskPalette.primaryText
                        selectionColor: VeskPalette.alpha(VeskPalette.accent, 0.35)
                        selectByMouse: true
                        placeholderText: sheet.tr("e.g. DOMAIN-SUFFIX,example.com,DIRECT or IP-CIDR,100.64.0.0/10,DIRECT,no-resolve")
                        placeholderTextColor: VeskPalette.secondaryText
                        Accessible.name: sheet.tr("Rule")
                        text: sheet.rawSkarnString
                        onTextChanged: if (text !== sheet.rawSkarnString) sheet.rawSkarnString = text
                        // While editing the field holds one line: Return
                        // saves, as in the form.
                        Keys.onReturnPressed: event => {
                            if (sheet.isEditing)
                                sheet.submit()
                            else
                                event.accepted = false
                        }
                        Text {
                            id: rawPlaceholder
                            x: rawField.leftPadding
                            y: rawField.topPadding
                            width: rawField.width - rawField.leftPadding - rawField.rightPadding
                            visible: rawField.text.length === 0 && rawField.preeditText.length === 0
                            text: rawField.placeholderText
                            color: rawField.placeholderTextColor
                            font: rawField.font
                            wrapMode: Text.Wrap
                            Accessible.ignored: true
                        }
                    }
                }
            }
            CustomRuleEditorRow {
                showsDivider: false
                label: sheet.tr("Note")
                SheetTextField {
                    objectName: "custom-rule-note-field"
                    width: parent.width
                    horizontalAlignment: TextInput.AlignRight
                    background: Item {}
                    placeholderText: sheet.mode === "raw" ? sheet.tr("Optional, e.g. Direct private subnet")
                                                          : sheet.tr("Optional, e.g. Tailscale node / local service")
                    Accessible.name: sheet.tr("Note")
                    text: sheet.comment
                    onTextEdited: sheet.comment = text
                }
            }
        }
    }

    Item {
        id: validation
        objectName: "custom-rule-validation"
        readonly property bool isError: sheet.validationMessage.length > 0
        readonly property string text: isError ? sheet.validationMessage : sheet.tr("Rule syntax is valid and active")
        // The line keeps its room from the first key on, as tall as a one-line
        // warning: the sheet (centred on the page) would otherwise grow and
        // shrink, and its fields jump, with every key that changes the verdict.
        readonly property bool shown: sheet.hasInput
        width: parent.width
        implicitHeight: Math.max(validText.implicitHeight, oneLineWarning.implicitHeight,
                                 warning.visible ? warning.implicitHeight : 0)
        height: implicitHeight
        // Measures a one-line warning; never shown.
        VeskInlineMessage {
            id: oneLineWarning
            visible: false
            width: parent.width
            kind: "warning"
            text: "X"
        }
        VeskInlineMessage {
            id: warning
            objectName: "custom-rule-validation-warning"
            visible: validation.shown && validation.isError
            width: parent.width
            kind: "warning"
            text: sheet.validationMessage
        }
        Row {
            id: validRow
            visible: validation.shown && !validation.isError
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6
            VeskSymbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "checkmark.circle.fill"
                color: VeskPalette.readable(VeskPalette.green)
                size: VeskType.symbolBox(VeskType.callout)
                width: size
                height: size
            }
            Text {
                id: validText
                objectName: "custom-rule-validation-valid"
                anchors.verticalCenter: parent.verticalCenter
                text: sheet.tr("Rule syntax is valid and active")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.callout)
            }
        }
    }

    Column {
        objectName: "custom-rule-batch-summary"
        readonly property var report: sheet.batchReport
        visible: !!report && (report.accepted.length > 0 || report.rejected.length > 0 || report.exceededLimit)
        width: parent.width
        spacing: 2
        Text {
            objectName: "custom-rule-batch-imported"
            width: parent.width
            wrapMode: Text.Wrap
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.callout)
            text: parent.report ? VeskText.format("%lld rules will be imported.", [parent.report.accepted.length]) : ""
        }
        Text {
            objectName: "custom-rule-batch-skipped"
            visible: !!parent.report && parent.report.rejected.length > 0
            width: parent.width
            wrapMode: Text.Wrap
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.callout)
            text: visible ? VeskText.format("%lld unsupported lines will be skipped (line %@).",
                                                            [parent.report.rejected.length,
                                                             sheet.skippedLineNumbers(parent.report.rejected)]) : ""
            readonly property string help: visible ? sheet.skippedLinesHelp(parent.report.rejected) : ""
            T.ToolTip.text: help
            T.ToolTip.visible: skippedHover.hovered && help.length > 0
            T.ToolTip.delay: 600
            HoverHandler { id: skippedHover }
        }
        Text {
            objectName: "custom-rule-batch-cut"
            visible: !!parent.report && parent.report.exceededLimit
            width: parent.width
            wrapMode: Text.Wrap
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.callout)
            text: VeskText.format("Only the first %lld rules are read from one paste.", [500])
        }
    }

    VeskStrokedPanel {
        objectName: "custom-rule-test-card"
        visible: sheet.hasTested && (!!sheet.testResult || sheet.testExplanation.length > 0)
        width: parent.width
        tint: sheet.testResult ? VeskPalette.green : VeskPalette.secondaryLabel
        // Sized by its texts at once (a positioner would size it only at
        // its next layout).
        contentItem: Item {
            implicitHeight: Math.max(testSymbol.height, testText.implicitHeight)
            VeskSymbol {
                id: testSymbol
                anchors.verticalCenter: parent.verticalCenter
                name: sheet.testResult ? "checkmark.circle.fill" : "info.circle.fill"
                color: sheet.testResult ? VeskPalette.readable(VeskPalette.green) : VeskPalette.secondaryText
                size: VeskType.symbolBox(VeskType.callout)
                width: size
                height: size
            }
            Text {
                id: testText
                objectName: "custom-rule-test-result"
                x: testSymbol.width + 6
                width: parent.width - x
                anchors.verticalCenter: parent.verticalCenter
                wrapMode: Text.Wrap
                color: sheet.testResult ? VeskPalette.primaryText : VeskPalette.secondaryText
                font: VeskType.font(VeskType.callout, sheet.testResult ? Font.DemiBold : Font.Normal)
                text: sheet.testResult
                      ? VeskText.format("Simulated match: %@ -> %@",
                                                        [sheet.testResult.kind, sheet.testResult.target])
                      : sheet.testExplanation
            }
        }
    }
    VeskInlineMessage {
        objectName: "custom-rule-save-failure"
        readonly property string message: sheet.model && sheet.model.customRuleMessage ? sheet.model.customRuleMessage : ""
        visible: sheet.saveFailed && message.length > 0
        width: parent.width
        kind: "failure"
        text: message
    }
}
