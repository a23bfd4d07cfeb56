import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Profiles
import Corvane.Rules

// The rules section: how the active profile routes traffic. The route
// preview names the rule a destination would match; then the application
// rules, the user's custom rules (checked before the profile's), the bypass
// rules, the rule providers, the profile's ordered rules with search, target
// filter and distribution, and the routing resources card.
//
// The model publishes: activeProfileSummary ({ rules: [{ kind, payload,
// target, options, isCustom }], ruleProviders: [{ name, behavior,
// ruleCount }] }), customRules ([{ id, kind, value, target, noResolve,
// isEnabled, comment, line }]), customRuleMessage, applicationRules ([{ id,
// name, target, isEnabled }]), bypassRules ([{ id, value, isEnabled }]),
// routingMode, and what the routing resources card reads.
Rectangle {
    id: page
    objectName: "rules-page"
    // The application publishes the pages' names on its profile library
    // object; a fixture publishes them on the model itself.
    property var model: typeof tunnelManager === "undefined" ? null : (tunnelManager.profileLibrary || tunnelManager)
    readonly property var summary: model && model.activeProfileSummary ? model.activeProfileSummary : null
    readonly property var rules: summary && summary.rules ? summary.rules : []
    readonly property var customRules: model && model.customRules ? model.customRules : []
    property string searchText: ""
    property string selectedAction: "All"
    property string testQuery: ""
    property var testResult: null
    property bool hasAttemptedMatch: false
    property string matchExplanation: ""
    property int highlightedRuleNumber: 0
    property bool showAddRuleSheet: false
    property var editingRule: null
    readonly property int directCount: rules.filter(r => String(r.target).toUpperCase() === "DIRECT").length
    readonly property int rejectCount: rules.filter(r => String(r.target).toUpperCase() === "REJECT").length
    readonly property int proxyCount: Math.max(0, rules.length - directCount - rejectCount)

    width: 900
    height: 1100
    color: VeskPalette.windowBackground

    function tr(key) {
        return VeskEnvironment.localized(key)
    }
    function call(name, args) {
        if (model && typeof model[name] === "function")
            return model[name].apply(model, args || [])
        return undefined
    }
    function actionMatches(filter, target) {
        const t = String(target).toUpperCase()
        if (filter === "Direct")
            return t === "DIRECT"
        if (filter === "Reject")
            return t === "REJECT"
        if (filter === "Proxy")
            return t !== "DIRECT" && t !== "REJECT"
        return true
    }
    function ruleMatchesFilters(rule) {
        if (!actionMatches(selectedAction, rule.target))
            return false
        const query = searchText.trim().toLowerCase()
        if (query.length === 0)
            return true
        return [rule.kind, rule.payload || "", rule.target].some(t => String(t).toLowerCase().includes(query))
    }
    // The kept rules with their numbers in the whole list.
    function filteredRules() {
        return rules.map((rule, i) => ({ rule: rule, number: i + 1 })).filter(entry => ruleMatchesFilters(entry.rule))
    }
    function presentNewRuleEditor() {
        editingRule = null
        showAddRuleSheet = true
    }
    function editRule(rule) {
        editingRule = rule
        showAddRuleSheet = true
    }
    // The preview: the first rule of the profile (custom rules first) that
    // the destination matches, as the engine's router would decide.
    function runRouteTest() {
        hasAttemptedMatch = true
        testResult = null
        matchExplanation = ""
        highlightedRuleNumber = 0
        const query = testQuery.trim()
        if (query.length === 0) {
            hasAttemptedMatch = false
            return
        }
        const assessment = RuleEditorBridge.assess(query, rules, summary && summary.totalRuleCount ? summary.totalRuleCount : rules.length)
        switch (assessment.outcome) {
        case "match":
            testResult = assessment
            highlightedRuleNumber = assessment.ruleNumber
            break
        case "undecidable":
            matchExplanation = assessment.ruleNumber
                ? VeskEnvironment.localizedFormat("Rule %lld needs what only the running engine knows (DNS, databases or the source app), so the result is decided at connection time.", [assessment.ruleNumber])
                : tr("The result is decided at connection time.")
            break
        case "needsPort":
            matchExplanation = VeskEnvironment.localizedFormat("Rule %lld matches on the destination port. Enter host:port or a URL to test it.", [assessment.ruleNumber])
            break
        case "noMatch":
            matchExplanation = tr("No rule matches this destination.")
            break
        default:
            matchExplanation = tr("Enter a host name, an IP address, host:port or a URL.")
        }
    }

    component RuleRow: Item {
        id: ruleRow
        property var rule
        property int number: 0
        property bool highlighted: false
        width: parent ? parent.width : 0
        height: 40
        Rectangle {
            anchors.fill: parent
            color: ruleRow.highlighted ? VeskPalette.alpha(VeskPalette.accent, 0.14) : "transparent"
        }
        Text {
            id: numberText
            x: 16
            width: 34
            anchors.verticalCenter: parent.verticalCenter
            text: ruleRow.number > 0 ? String(ruleRow.number) : ""
            color: VeskPalette.mutedText
            font: VeskType.font(VeskType.caption, Font.Normal, true)
        }
        Column {
            x: numberText.x + numberText.width + 6
            width: parent.width - x - targetText.width - 32
            anchors.verticalCenter: parent.verticalCenter
            Text {
                width: parent.width
                text: ruleRow.rule.payload ? ruleRow.rule.payload : ruleRow.rule.kind
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.callout, Font.Medium)
                elide: Text.ElideMiddle
            }
            Text {
                text: ruleRow.rule.kind + (ruleRow.rule.options && ruleRow.rule.options.length ? " · " + ruleRow.rule.options.join(", ") : "")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption2)
            }
        }
        Text {
            id: targetText
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            text: ruleRow.rule.target
            color: String(ruleRow.rule.target).toUpperCase() === "DIRECT" ? VeskPalette.readable(VeskPalette.green)
                 : String(ruleRow.rule.target).toUpperCase() === "REJECT" ? VeskPalette.readable(VeskPalette.red)
                 : VeskPalette.readable(VeskPalette.indigo)
            font: VeskType.font(VeskType.caption, Font.DemiBold)
        }
    }
    component Divider: Rectangle {
        x: 16
        width: parent ? parent.width - 16 : 0
        height: 1
        color: VeskPalette.separator
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        VeskPageContent {
            id: content
            width: scroll.width
            pageWidth: "wide"
            sharesGlassContainer: true
            spacing: 20

            VeskPageHeader {
                width: parent.width
                section: "rules"
                title: page.tr("Rules")
                summary: page.tr("How the active profile routes traffic.")
                SheetButton {
                    objectName: "add-custom-rule"
                    visible: page.summary !== null
                    role: "prominent"
                    text: page.tr("Add Rule")
                    onClicked: page.presentNewRuleEditor()
                }
            }

            VeskPanel {
                objectName: "rules-empty-state"
                visible: page.summary === null
                width: parent.width
                contentItem: Column {
                    padding: 28
                    spacing: 10
                    VeskIconTile { anchors.horizontalCenter: parent.horizontalCenter; symbol: "list.bullet"; color: VeskPalette.purple; size: 44 }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: page.tr("No rule set loaded")
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.title3, Font.Bold)
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: page.tr("Import a validated profile to inspect routing order and targets.")
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.subheadline)
                    }
                }
            }

            // The route preview.
            VeskPanel {
                objectName: "route-preview"
                visible: page.summary !== null
                width: parent.width
                contentItem: Column {
                    padding: 16
                    spacing: 10
                    Text {
                        text: page.tr("Test a destination")
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.headline, Font.DemiBold)
                    }
                    Row {
                        spacing: 8
                        SheetTextField {
                            objectName: "route-test-field"
                            width: content.contentColumn.width - 32 - testButton.width - 8
                            placeholderText: page.tr("Host, IP address or URL")
                            text: page.testQuery
                            onTextEdited: page.testQuery = text
                            onAccepted: page.runRouteTest()
                        }
                        SheetButton {
                            id: testButton
                            objectName: "route-test-button"
                            text: page.tr("Test")
                            enabled: page.testQuery.trim().length > 0
                            onClicked: page.runRouteTest()
                        }
                    }
                    MessageLine {
                        objectName: "route-test-result"
                        visible: page.hasAttemptedMatch
                        width: content.contentColumn.width - 32
                        kind: page.testResult ? "result" : "note"
                        symbol: page.testResult ? "checkmark" : "questionmark.circle"
                        text: page.testResult
                              ? VeskEnvironment.localizedFormat("Rule %lld matches: %@ → %@",
                                    [page.testResult.ruleNumber,
                                     page.testResult.kind + (page.testResult.payload ? "," + page.testResult.payload : ""),
                                     page.testResult.target])
                              : page.matchExplanation
                    }
                }
            }

            // Application rules.
            Column {
                objectName: "application-rules"
                visible: page.summary !== null
                width: parent.width
                spacing: 8
                readonly property var entries: page.model && page.model.applicationRules ? page.model.applicationRules : []
                VeskSectionHeader { width: parent.width; title: page.tr("Application rules"); note: page.tr("Checked first") }
                VeskPanel {
                    width: parent.width
                    contentItem: Column {
                        Text {
                            visible: parent.parent.parent.entries.length === 0
                            padding: 16
                            text: page.tr("No application rules. Send an app's connections to a target of its own.")
                            color: VeskPalette.secondaryText
                            font: VeskType.font(VeskType.callout)
                        }
                        Repeater {
                            model: parent.parent.parent.entries
                            Item {
                                required property var modelData
                                width: parent.width
                                height: 40
                                Text {
                                    x: 16
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: modelData.name
                                    color: modelData.isEnabled === false ? VeskPalette.mutedText : VeskPalette.primaryText
                                    font: VeskType.font(VeskType.callout, Font.Medium)
                                }
                                Text {
                                    anchors.right: parent.right
                                    anchors.rightMargin: 16
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: modelData.target
                                    color: VeskPalette.secondaryText
                                    font: VeskType.font(VeskType.caption, Font.DemiBold)
                                }
                            }
                        }
                    }
                }
            }

            // Custom rules.
            Column {
                objectName: "custom-rules"
                visible: page.summary !== null
                width: parent.width
                spacing: 8
                VeskSectionHeader { width: parent.width; title: page.tr("Custom rules"); note: page.tr("Checked after application rules") }
                MessageLine {
                    objectName: "custom-rule-message"
                    visible: !!(page.model && page.model.customRuleMessage)
                    width: parent.width
                    text: page.model && page.model.customRuleMessage ? page.model.customRuleMessage : ""
                    isError: !!(page.model && page.model.customRuleMessageIsError)
                }
                VeskPanel {
                    width: parent.width
                    contentItem: Column {
                        Item {
                            visible: page.customRules.length === 0
                            width: parent.width
                            height: 52
                            Text {
                                x: 16
                                anchors.verticalCenter: parent.verticalCenter
                                text: page.tr("No custom rules yet.")
                                color: VeskPalette.secondaryText
                                font: VeskType.font(VeskType.callout)
                            }
                            SheetButton {
                                objectName: "add-first-custom-rule"
                                anchors.right: parent.right
                                anchors.rightMargin: 16
                                anchors.verticalCenter: parent.verticalCenter
                                small: true
                                text: page.tr("Add Rule")
                                onClicked: page.presentNewRuleEditor()
                            }
                        }
                        Repeater {
                            id: customRepeater
                            model: page.customRules
                            Column {
                                required property var modelData
                                required property int index
                                width: parent.width
                                Item {
                                    width: parent.width
                                    height: 44
                                    opacity: modelData.isEnabled === false ? 0.5 : 1
                                    Column {
                                        x: 16
                                        width: parent.width - 16 - customActions.width - 24
                                        anchors.verticalCenter: parent.verticalCenter
                                        Text {
                                            width: parent.width
                                            text: modelData.value
                                            color: VeskPalette.primaryText
                                            font: VeskType.font(VeskType.callout, Font.Medium)
                                            elide: Text.ElideMiddle
                                        }
                                        Text {
                                            width: parent.width
                                            text: modelData.kind + " → " + modelData.target + (modelData.comment ? " · " + modelData.comment : "")
                                            color: VeskPalette.secondaryText
                                            font: VeskType.font(VeskType.caption2)
                                            elide: Text.ElideRight
                                        }
                                    }
                                    Row {
                                        id: customActions
                                        anchors.right: parent.right
                                        anchors.rightMargin: 16
                                        anchors.verticalCenter: parent.verticalCenter
                                        spacing: 8
                                        SheetButton {
                                            objectName: "custom-rule-edit-" + modelData.id
                                            small: true
                                            text: page.tr("Edit")
                                            onClicked: page.editRule(modelData)
                                        }
                                        SheetButton {
                                            objectName: "custom-rule-remove-" + modelData.id
                                            small: true
                                            role: "destructive"
                                            text: page.tr("Remove")
                                            onClicked: page.call("removeCustomRule", [modelData.id])
                                        }
                                    }
                                }
                                Divider { visible: index < customRepeater.count - 1 }
                            }
                        }
                    }
                }
            }

            // Bypass rules, only when there are some (an empty bar said
            // nothing).
            Column {
                objectName: "bypass-rules"
                visible: page.summary !== null && entries.length > 0
                width: parent.width
                spacing: 8
                readonly property var entries: page.model && page.model.bypassRules ? page.model.bypassRules : []
                VeskSectionHeader { width: parent.width; title: page.tr("Bypass"); note: page.tr("Never sent through the tunnel") }
                VeskPanel {
                    width: parent.width
                    contentItem: Flow {
                        padding: 12
                        spacing: 6
                        Repeater {
                            model: parent.parent.parent.entries
                            Rectangle {
                                required property var modelData
                                width: chip.implicitWidth + 16
                                height: 22
                                radius: 11
                                color: VeskPalette.chipFill
                                Text {
                                    id: chip
                                    anchors.centerIn: parent
                                    text: modelData.value
                                    color: modelData.isEnabled === false ? VeskPalette.mutedText : VeskPalette.primaryText
                                    font: VeskType.font(VeskType.caption, Font.Normal, true)
                                }
                            }
                        }
                    }
                }
            }

            // Rule providers.
            Column {
                objectName: "rule-providers"
                readonly property var providers: page.summary && page.summary.ruleProviders ? page.summary.ruleProviders : []
                visible: providers.length > 0
                width: parent.width
                spacing: 8
                VeskSectionHeader { width: parent.width; title: page.tr("Rule providers") }
                VeskPanel {
                    width: parent.width
                    contentItem: Column {
                        Repeater {
                            id: providerRepeater
                            model: parent.parent.parent.providers
                            Column {
                                required property var modelData
                                required property int index
                                width: parent.width
                                Item {
                                    width: parent.width
                                    height: 40
                                    Text {
                                        x: 16
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: modelData.name
                                        color: VeskPalette.primaryText
                                        font: VeskType.font(VeskType.callout, Font.Medium)
                                    }
                                    Text {
                                        anchors.right: parent.right
                                        anchors.rightMargin: 16
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: (modelData.behavior || "") + (modelData.ruleCount !== undefined
                                              ? " · " + VeskEnvironment.localizedFormat("%lld rules", [modelData.ruleCount]) : "")
                                        color: VeskPalette.secondaryText
                                        font: VeskType.font(VeskType.caption)
                                    }
                                }
                                Rectangle {
                                    visible: index < providerRepeater.count - 1
                                    x: 54
                                    width: parent.width - 54
                                    height: 1
                                    color: VeskPalette.separator
                                }
                            }
                        }
                    }
                }
            }

            // The profile's ordered rules.
            Column {
                objectName: "profile-rules"
                visible: page.summary !== null
                width: parent.width
                spacing: 8
                VeskSectionHeader { width: parent.width; title: page.tr("Profile rules"); note: page.tr("Matched top to bottom; the first match wins") }
                Row {
                    spacing: 10
                    VeskSearchField {
                        width: 240
                        prompt: page.tr("Search rules")
                        accessibilityIdentifier: "rules-search-field"
                        onTextChanged: page.searchText = text
                    }
                    VeskSegmentedPicker {
                        objectName: "rules-target-filter"
                        controlSize: 1
                        selection: page.selectedAction
                        options: [{ value: "All", title: page.tr("All") + " " + page.rules.length },
                                  { value: "Proxy", title: page.tr("Proxy") + " " + page.proxyCount },
                                  { value: "Direct", title: page.tr("Direct") + " " + page.directCount },
                                  { value: "Reject", title: page.tr("Reject") + " " + page.rejectCount }]
                        onSelectionChanged: page.selectedAction = selection
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    RuleDistributionBar {
                        width: 120
                        anchors.verticalCenter: parent.verticalCenter
                        directCount: page.directCount
                        proxyCount: page.proxyCount
                        rejectCount: page.rejectCount
                        totalCount: page.rules.length
                        routingMode: page.model && page.model.routingMode ? page.model.routingMode : "rule"
                    }
                }
                VeskPanel {
                    width: parent.width
                    contentItem: Column {
                        Text {
                            objectName: "rules-no-results"
                            visible: ruleRepeater.count === 0
                            padding: 16
                            text: page.tr("No rules match the search.")
                            color: VeskPalette.secondaryText
                            font: VeskType.font(VeskType.callout)
                        }
                        Repeater {
                            id: ruleRepeater
                            model: page.filteredRules()
                            Column {
                                required property var modelData
                                required property int index
                                width: parent.width
                                RuleRow {
                                    rule: modelData.rule
                                    number: modelData.number
                                    highlighted: number > 0 && page.highlightedRuleNumber === number
                                }
                                Divider { visible: index < ruleRepeater.count - 1 }
                            }
                        }
                    }
                }
                Text {
                    leftPadding: 8
                    topPadding: 4
                    text: page.tr("Custom rules sit above the profile's rules and are kept when the profile updates.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption)
                }
            }

            RoutingResourcesCard {
                visible: page.summary !== null && kinds.length > 0
                width: parent.width
                model: page.model
                onImportResource: kind => page.call("chooseRoutingResourceFile", [kind])
            }
        }
    }

    Rectangle {
        objectName: "rules-sheet-scrim"
        anchors.fill: parent
        visible: page.showAddRuleSheet
        color: VeskPalette.alpha("black", 0.3)
        MouseArea {
            anchors.fill: parent
            onClicked: {
                if (editorLoader.item && !editorLoader.item.guard.allowsInteractiveDismissal)
                    return
                page.showAddRuleSheet = false
            }
        }
        Loader {
            id: editorLoader
            anchors.centerIn: parent
            active: page.showAddRuleSheet
            sourceComponent: CustomRuleEditorSheet {
                model: page.model
                initialRule: page.editingRule
                onDismissed: page.showAddRuleSheet = false
            }
            onLoaded: item.takeFocus()
        }
    }
}
