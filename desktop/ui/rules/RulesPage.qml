import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Profiles
import Corvane.Rules

// The rules section: how the active profile routes traffic. The route
// preview names the rule a destination would match; then the application
// rules, the user's custom rules (checked before the profile's), the rule
// providers, the profile's ordered rules with search, target filter and
// distribution, and the routing resources card.
//
// The model publishes: activeProfileSummary ({ rules: [{ id, number, kind,
// payload, target, options, isCustom }], ruleProviders: [{ name, behavior,
// ruleCount }], totalRuleCount }), customRules ([{ id, kind, value,
// target, noResolve, isEnabled, comment, line }]), customRuleMessage,
// applicationRules, routingMode, and what the routing resources card reads;
// it runs toggleCustomRule(id), moveCustomRule(id, "up" | "down") and
// removeCustomRule(id).
Rectangle {
    id: page
    objectName: "rules-page"
    // The application publishes the pages' names on its profile library
    // object; a fixture publishes them on the model itself.
    property var model: typeof tunnelManager === "undefined" ? null : (tunnelManager.profileLibrary || tunnelManager)
    readonly property var summary: model && model.activeProfileSummary ? model.activeProfileSummary : null
    // The summary's rules in matching order, each with its id and number
    // (a fixture may leave them out: they are the position).
    readonly property var rules: summary && summary.rules
                                 ? summary.rules.map((r, i) => Object.assign({ id: i, number: i + 1 }, r)) : []
    readonly property int totalRuleCount: summary && summary.totalRuleCount ? summary.totalRuleCount : rules.length
    readonly property var visibleCustomRules: model && model.customRules
                                              ? model.customRules.filter(r => r.kind !== "VESK-APP") : []
    readonly property string routingMode: model && model.routingMode ? model.routingMode : "rule"
    property string searchText: ""
    property string selectedAction: "All"
    property string testQuery: ""
    property var testResult: null
    // The destination of the last test: a change of the rules tests it
    // again, so the outcome never names a rule that moved or went.
    property string testedQuery: ""
    property bool hasAttemptedMatch: false
    property string matchExplanation: ""
    // The id of the profile rule Locate highlighted; -1 for none.
    property int highlightedRuleID: -1
    property bool showAddRuleSheet: false
    property var editingRule: null
    readonly property var quickTestDestinations: ["apple.com", "google.com", "github.com", "wikipedia.org"]
    readonly property int directCount: rules.filter(r => actionMatches("Direct", r.target)).length
    readonly property int rejectCount: rules.filter(r => actionMatches("Reject", r.target)).length
    readonly property int proxyCount: Math.max(0, rules.length - directCount - rejectCount)
    readonly property var filteredRules: rules.filter(r => ruleMatchesFilters(r))
    // A profile can hold tens of thousands of rules, and a row for each
    // would stall the page: it draws the first ones the filters keep and
    // says how many there are (the search narrows them); Locate draws on
    // to the rule it must reach.
    readonly property int ruleRowLimit: 500
    property int shownRuleLimit: ruleRowLimit
    readonly property var shownRules: filteredRules.length > shownRuleLimit
                                      ? filteredRules.slice(0, shownRuleLimit) : filteredRules
    onFilteredRulesChanged: shownRuleLimit = ruleRowLimit
    onRulesChanged: {
        highlightedRuleID = -1
        if (hasAttemptedMatch && testedQuery.length > 0)
            retest()
    }
    readonly property string routingModeNote: routingMode === "global"
                                              ? tr("Global mode does not match rules; all traffic goes through the proxy.")
                                              : routingMode === "direct"
                                                ? tr("Direct mode does not match rules; all traffic connects directly.") : ""
    // A request for the window (the settings window at a destination);
    // the window that shows the page passes it on.
    signal navigationRequested(string name, var object)

    width: 900
    height: 1100
    color: VeskPalette.windowBackground

    function tr(key) {
        return VeskText.get(key)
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
    // The target filter, then the search: the text as typed (a space is a
    // search too), lower-cased, in the kind, the criterion or the target,
    // or exactly the rule's number.
    function ruleMatchesFilters(rule) {
        if (!actionMatches(selectedAction, rule.target))
            return false
        if (searchText.length === 0)
            return true
        const q = searchText.toLowerCase()
        if (String(rule.kind).toLowerCase().includes(q))
            return true
        if (rule.payload !== undefined && rule.payload !== null && String(rule.payload).toLowerCase().includes(q))
            return true
        if (String(rule.target).toLowerCase().includes(q))
            return true
        return q === String(rule.number)
    }
    function filterOption(action) {
        const count = action === "All" ? rules.length : rules.filter(r => actionMatches(action, r.target)).length
        return { value: action, title: tr(action) + " " + count }
    }
    function presentNewRuleEditor() {
        editingRule = null
        showAddRuleSheet = true
    }
    function editRule(rule) {
        editingRule = rule
        showAddRuleSheet = true
    }
    function openBypassSettings() {
        navigationRequested("com.corvane.desktop.navigate-to-settings", "bypass")
    }

    // ----- the route preview -----
    function runRouteTest() {
        testedQuery = testQuery
        retest()
    }
    function retest() {
        hasAttemptedMatch = true
        testResult = null
        const assessment = RuleEditorBridge.assess(testedQuery, rules, totalRuleCount)
        switch (assessment.outcome) {
        case "match":
            testResult = assessment
            break
        case "undecidable":
            matchExplanation = assessment.ruleNumber
                ? VeskText.format("Rule #%lld needs data only available once connected, so the route is decided by the core.", [assessment.ruleNumber])
                : tr("Cannot determine the route: runtime data or rules outside this preview are required.")
            break
        case "needsPort":
            // The user can say the port, unlike what only a running
            // connection knows.
            matchExplanation = VeskText.format("Rule #%lld matches on the destination port. Enter host:port or a URL to test it.", [assessment.ruleNumber])
            break
        case "noMatch":
            matchExplanation = tr("No preview rule matched. The runtime routing mode remains authoritative.")
            break
        default:
            matchExplanation = tr("Enter a valid domain, IP address, or URL.")
        }
    }
    function clearRouteTest() {
        testQuery = ""
        testedQuery = ""
        testResult = null
        hasAttemptedMatch = false
    }
    function testDestination(destination) {
        testQuery = destination
        runRouteTest()
    }
    // Highlights the matched rule and scrolls its row to the middle; a row
    // the filter or the search hides is not there to scroll to.
    function locateMatchedRule(result) {
        if (!result)
            return
        highlightedRuleID = result.ruleId
        scrollToRule(result.ruleId, !VeskEnvironment.reduceMotion)
    }
    function scrollToRule(id, animated) {
        const index = filteredRules.findIndex(r => r.id === id)
        if (index >= shownRuleLimit) {
            // Its row is drawn now; the column places it before the scroll.
            shownRuleLimit = index + 1
            Qt.callLater(scrollToRule, id, animated)
            return
        }
        const item = index >= 0 ? ruleRepeater.itemAt(index) : null
        if (!item)
            return
        const y = item.mapToItem(content, 0, 0).y + item.height / 2 - scroll.height / 2
        const target = Math.max(0, Math.min(y, scroll.contentHeight - scroll.height))
        if (animated) {
            locateAnimation.to = target
            locateAnimation.restart()
        } else {
            locateAnimation.stop()
            scroll.contentY = target
        }
    }

    component Divider: Rectangle {
        x: 16
        width: parent ? parent.width - 16 : 0
        height: 1
        color: VeskPalette.separator
    }
    component SectionTitle: VeskSectionHeader {}

    Flickable {
        id: scroll
        objectName: "rules-scroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        NumberAnimation {
            id: locateAnimation
            target: scroll
            property: "contentY"
            duration: VeskMotion.gentleSpring.duration
            easing: VeskMotion.gentleSpring.easing
        }

        VeskPageContent {
            id: content
            width: scroll.width
            pageWidth: "wide"
            sharesGlassContainer: true
            spacing: 20
            Accessible.name: page.tr("Routing rules content")

            VeskPageHeader {
                width: parent.width
                section: "rules"
                title: page.tr("Rules")
                summary: page.tr("How the active profile routes traffic.")
                SheetButton {
                    objectName: "add-custom-rule"
                    visible: page.summary !== null
                    role: "prominent"
                    systemImage: "plus"
                    text: page.tr("Add Rule")
                    onClicked: page.presentNewRuleEditor()
                }
            }

            FeatureEmptyState {
                objectName: "rules-empty-state"
                visible: page.summary === null
                width: parent.width
                symbol: "list.bullet.rectangle.portrait"
                title: page.tr("No rule set loaded")
                detail: page.tr("Import a validated profile to inspect routing order and targets.")
            }

            // The route preview.
            VeskPanel {
                id: preview
                objectName: "route-preview"
                visible: page.summary !== null
                width: parent.width
                contentItem: Column {
                    padding: 16
                    spacing: 12
                    Row {
                        spacing: 8
                        Rectangle {
                            objectName: "rule-test-capsule"
                            width: content.contentColumn.width - 32 - testButton.width - 8
                            height: Math.max(36, field.implicitHeight + 8)
                            radius: height / 2
                            color: VeskPalette.subtleFill
                            VeskSymbol {
                                id: globe
                                x: 14
                                anchors.verticalCenter: parent.verticalCenter
                                name: "globe"
                                color: VeskPalette.secondaryText
                                size: VeskType.symbolBox(VeskType.body)
                                width: size
                                height: size
                                Accessible.ignored: true
                            }
                            TextInput {
                                id: field
                                objectName: "rule-test-field"
                                anchors.left: globe.right
                                anchors.leftMargin: 8
                                anchors.right: clearButton.visible ? clearButton.left : parent.right
                                anchors.rightMargin: clearButton.visible ? 6 : 14
                                anchors.verticalCenter: parent.verticalCenter
                                text: page.testQuery
                                onTextEdited: page.testQuery = text
                                onAccepted: page.runRouteTest()
                                color: VeskPalette.primaryText
                                selectionColor: VeskPalette.alpha(VeskPalette.accent, 0.35)
                                selectByMouse: true
                                clip: true
                                font: VeskType.font(VeskType.body)
                                Accessible.role: Accessible.EditableText
                                Accessible.name: page.tr("Enter a website or IP to see which route it takes")
                                Text {
                                    visible: field.text.length === 0
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: parent.width
                                    text: page.tr("Enter a website or IP to see which route it takes")
                                    color: VeskPalette.mutedText
                                    font: VeskType.font(VeskType.body)
                                    elide: Text.ElideRight
                                }
                            }
                            VeskPressableButton {
                                id: clearButton
                                objectName: "rule-test-clear"
                                visible: page.testQuery.length > 0
                                anchors.right: parent.right
                                anchors.rightMargin: 10
                                anchors.verticalCenter: parent.verticalCenter
                                width: 18
                                height: 18
                                text: page.tr("Clear")
                                Accessible.name: text
                                onClicked: page.clearRouteTest()
                                contentItem: VeskSymbol {
                                    name: "xmark.circle.fill"
                                    color: VeskPalette.secondaryText
                                    size: 16
                                }
                            }
                        }
                        SheetButton {
                            id: testButton
                            objectName: "rule-test-button"
                            anchors.verticalCenter: parent.verticalCenter
                            role: "prominent"
                            implicitHeight: 36
                            text: page.tr("Test")
                            enabled: page.testQuery.trim().length > 0
                            onClicked: page.runRouteTest()
                        }
                    }
                    // The outcome: the matched rule, else the explanation of
                    // the last run, else the quick tests.
                    Item {
                        width: content.contentColumn.width - 32
                        height: page.testResult ? matched.implicitHeight
                              : page.hasAttemptedMatch && page.matchExplanation.length > 0 ? explanation.implicitHeight
                              : quickTests.implicitHeight
                        Behavior on height {
                            enabled: !VeskEnvironment.reduceMotion
                            NumberAnimation { duration: VeskMotion.standardSpring.duration; easing: VeskMotion.standardSpring.easing }
                        }
                        Row {
                            id: matched
                            objectName: "rule-test-result"
                            visible: page.testResult !== null
                            width: parent.width
                            spacing: 8
                            Accessible.role: Accessible.Grouping
                            VeskSymbol {
                                anchors.verticalCenter: parent.verticalCenter
                                name: "checkmark.circle.fill"
                                color: VeskPalette.readable(VeskPalette.green)
                                size: VeskType.symbolBox(VeskType.callout)
                                width: size
                                height: size
                                Accessible.ignored: true
                            }
                            Text {
                                objectName: "rule-test-result-title"
                                anchors.verticalCenter: parent.verticalCenter
                                text: page.testResult ? VeskText.format("Matched Rule #%lld", [page.testResult.ruleNumber]) : ""
                                color: VeskPalette.primaryText
                                font: VeskType.font(VeskType.callout, Font.DemiBold)
                            }
                            RuleKindTag {
                                objectName: "rule-test-result-kind"
                                anchors.verticalCenter: parent.verticalCenter
                                kind: page.testResult ? page.testResult.kind : ""
                            }
                            Text {
                                objectName: "rule-test-result-payload"
                                visible: !!(page.testResult && page.testResult.hasPayload)
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(implicitWidth, Math.max(40, matched.width - x - locate.width - resultTarget.width - 60))
                                text: page.testResult && page.testResult.hasPayload ? page.testResult.payload : ""
                                color: VeskPalette.primaryText
                                font: VeskType.font(VeskType.callout, Font.Normal, true)
                                elide: Text.ElideMiddle
                                maximumLineCount: 1
                            }
                            VeskSymbol {
                                // The target label of Direct draws its own arrow.
                                objectName: "rule-test-result-arrow"
                                visible: resultTarget.kind !== "direct"
                                anchors.verticalCenter: parent.verticalCenter
                                name: "arrow.right"
                                color: VeskPalette.secondaryText
                                size: VeskType.symbolBox(VeskType.caption)
                                width: size
                                height: size
                                Accessible.ignored: true
                            }
                            RuleTargetLabel {
                                id: resultTarget
                                objectName: "rule-test-result-target"
                                anchors.verticalCenter: parent.verticalCenter
                                target: page.testResult ? page.testResult.target : ""
                            }
                            Item {
                                width: Math.max(0, matched.width - locate.width - x - 8)
                                height: 1
                            }
                            SheetButton {
                                id: locate
                                objectName: "rule-test-locate"
                                anchors.verticalCenter: parent.verticalCenter
                                small: true
                                systemImage: "scope"
                                text: page.tr("Locate")
                                onClicked: page.locateMatchedRule(page.testResult)
                            }
                        }
                        Row {
                            id: explanation
                            objectName: "rule-test-explanation"
                            visible: page.testResult === null && page.hasAttemptedMatch && page.matchExplanation.length > 0
                            width: parent.width
                            spacing: 6
                            VeskSymbol {
                                name: "info.circle"
                                color: VeskPalette.secondaryText
                                size: VeskType.symbolBox(VeskType.callout)
                                width: size
                                height: size
                            }
                            Text {
                                objectName: "rule-test-explanation-text"
                                width: parent.width - 24
                                text: page.matchExplanation
                                color: VeskPalette.secondaryText
                                font: VeskType.font(VeskType.callout)
                                wrapMode: Text.Wrap
                            }
                        }
                        Row {
                            id: quickTests
                            objectName: "rule-quick-tests"
                            visible: !matched.visible && !explanation.visible
                            spacing: 4
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                rightPadding: 4
                                text: page.tr("Try:")
                                color: VeskPalette.secondaryText
                                font: VeskType.font(VeskType.caption)
                            }
                            Repeater {
                                model: page.quickTestDestinations
                                VeskPressableButton {
                                    required property string modelData
                                    objectName: "rule-quick-test-" + modelData
                                    anchors.verticalCenter: parent.verticalCenter
                                    leftPadding: 8
                                    rightPadding: 8
                                    topPadding: 2
                                    bottomPadding: 2
                                    text: modelData
                                    Accessible.name: VeskText.format("Test %@", [modelData])
                                    onClicked: page.testDestination(modelData)
                                    background: Rectangle {
                                        radius: height / 2
                                        color: VeskPalette.subtleFill
                                    }
                                    contentItem: Text {
                                        text: parent.text
                                        color: VeskPalette.primaryText
                                        font: VeskType.font(VeskType.caption)
                                    }
                                }
                            }
                        }
                    }
                }
            }

            ApplicationRulesSection {
                visible: page.summary !== null
                width: parent.width
                model: page.model
            }

            // Custom rules.
            Column {
                objectName: "custom-rules"
                visible: page.summary !== null
                width: parent.width
                spacing: 8
                VeskSectionHeader { width: parent.width; title: page.tr("Custom rules"); note: page.tr("Checked after application rules") }
                VeskPanel {
                    width: parent.width
                    contentItem: Column {
                        CustomRuleMessageLine {
                            objectName: "custom-rule-message"
                            model: page.model
                        }
                        Item {
                            objectName: "custom-rules-empty"
                            visible: page.visibleCustomRules.length === 0
                            width: parent.width
                            height: Math.max(emptyText.implicitHeight, addFirst.height) + 32
                            Text {
                                id: emptyText
                                x: 16
                                width: parent.width - 32 - addFirst.width - 12
                                anchors.verticalCenter: parent.verticalCenter
                                text: page.tr("No custom rules yet. To always send a site direct or through the proxy, add a rule here.")
                                color: VeskPalette.secondaryText
                                font: VeskType.font(VeskType.subheadline)
                                wrapMode: Text.Wrap
                            }
                            SheetButton {
                                id: addFirst
                                objectName: "add-first-custom-rule"
                                anchors.right: parent.right
                                anchors.rightMargin: 16
                                anchors.verticalCenter: parent.verticalCenter
                                small: true
                                text: page.tr("Add")
                                onClicked: page.presentNewRuleEditor()
                            }
                        }
                        Column {
                            visible: page.visibleCustomRules.length > 0
                            width: parent.width
                            padding: 8
                            spacing: 6
                            Repeater {
                                id: customRepeater
                                model: page.visibleCustomRules
                                CustomRuleRow {
                                    required property var modelData
                                    required property int index
                                    width: parent.width - 16
                                    rule: modelData
                                    canMoveUp: index > 0
                                    canMoveDown: index + 1 < page.visibleCustomRules.length
                                    onMoveUp: page.call("moveCustomRule", [modelData.id, "up"])
                                    onMoveDown: page.call("moveCustomRule", [modelData.id, "down"])
                                    onToggle: page.call("toggleCustomRule", [modelData.id])
                                    onEdit: page.editRule(modelData)
                                    onRemove: page.call("removeCustomRule", [modelData.id])
                                    onTest: page.testDestination(String(modelData.value))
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
                visible: page.summary !== null && providers.length > 0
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
                                ProviderRow {
                                    width: parent.width
                                    provider: modelData
                                    tint: VeskPalette.purple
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
                VeskPanel {
                    width: parent.width
                    contentItem: Column {
                        // No ordered rule: only this.
                        FeatureEmptyState {
                            objectName: "profile-rules-empty"
                            visible: page.rules.length === 0
                            width: parent.width
                            symbol: "list.bullet.rectangle.portrait"
                            title: page.tr("No explicit rules")
                            detail: page.tr("The active profile contains no ordered rule entries. Its effective fallback is determined only after the protocol core validates and starts the profile.")
                        }
                        // The tool bar on one line when it fits, else the
                        // bar under the picker and the search.
                        Item {
                            id: toolbar
                            objectName: "rules-toolbar"
                            visible: page.rules.length > 0
                            width: parent.width
                            readonly property bool oneLine: picker.implicitWidth + 12 + 80 + 12 + 220 <= width - 24
                            height: (oneLine ? Math.max(picker.height, search.height) : Math.max(picker.height, search.height) + 8 + 6) + 24
                            VeskSegmentedPicker {
                                id: picker
                                objectName: "rules-action-filter"
                                x: 12
                                y: 12
                                controlSize: 1
                                accessibilityLabel: page.tr("Filter by target")
                                selection: page.selectedAction
                                options: ["All", "Proxy", "Direct", "Reject"].map(a => page.filterOption(a))
                                onPicked: value => page.selectedAction = value
                            }
                            RuleDistributionBar {
                                x: picker.x + picker.width + 12
                                width: toolbar.oneLine ? search.x - 12 - x : toolbar.width - 24
                                y: toolbar.oneLine ? picker.y + (picker.height - height) / 2 : picker.y + Math.max(picker.height, search.height) + 8
                                Binding on x { when: !toolbar.oneLine; value: 12 }
                                Accessible.ignored: true
                                directCount: page.directCount
                                proxyCount: page.proxyCount
                                rejectCount: page.rejectCount
                                totalCount: page.rules.length
                                routingMode: page.routingMode
                            }
                            VeskSearchField {
                                id: search
                                y: 12 + (picker.height - height) / 2
                                x: toolbar.oneLine ? toolbar.width - 12 - width : picker.x + picker.width + 12
                                width: toolbar.oneLine ? 220 : toolbar.width - 12 - x
                                prompt: page.tr("Search rules")
                                accessibilityIdentifier: "rules-search-field"
                                text: page.searchText
                                onTextChanged: page.searchText = text
                            }
                        }
                        Row {
                            objectName: "rule-distribution-mode-note"
                            visible: page.rules.length > 0 && page.routingModeNote.length > 0
                            leftPadding: 16
                            rightPadding: 16
                            bottomPadding: 8
                            spacing: 6
                            VeskSymbol {
                                name: "info.circle"
                                color: VeskPalette.secondaryText
                                size: VeskType.symbolBox(VeskType.caption)
                                width: size
                                height: size
                            }
                            Text {
                                objectName: "rule-distribution-mode-note-text"
                                width: toolbar.width - 32 - 20
                                text: page.routingModeNote
                                color: VeskPalette.secondaryText
                                font: VeskType.font(VeskType.caption)
                                wrapMode: Text.Wrap
                            }
                        }
                        Text {
                            objectName: "rules-no-results"
                            visible: page.rules.length > 0 && page.filteredRules.length === 0
                            width: parent.width
                            padding: 20
                            horizontalAlignment: Text.AlignHCenter
                            text: page.tr("No rules match. Try another filter or clear the search.")
                            color: VeskPalette.secondaryText
                            font: VeskType.font(VeskType.subheadline)
                            wrapMode: Text.Wrap
                        }
                        Column {
                            objectName: "ordered-rules"
                            visible: page.filteredRules.length > 0
                            width: parent.width
                            bottomPadding: 4
                            Accessible.role: Accessible.List
                            Accessible.name: page.tr("Ordered routing rules")
                            Repeater {
                                id: ruleRepeater
                                model: page.shownRules
                                Column {
                                    required property var modelData
                                    width: parent.width
                                    Divider {}
                                    RuleRow {
                                        objectName: "rule-row-" + modelData.id
                                        width: parent.width
                                        rule: modelData
                                        isHighlighted: page.highlightedRuleID === modelData.id
                                        onMenuRequested: (x, y) => ruleMenu.openFor(modelData, this, x, y)
                                    }
                                }
                            }
                        }
                        TruncationNotice {
                            objectName: "rules-truncation-notice"
                            leftPadding: 16
                            topPadding: 6
                            bottomPadding: 10
                            visibleCount: page.shownRules.length
                            totalCount: page.filteredRules.length
                        }
                    }
                }
                Row {
                    leftPadding: 8
                    rightPadding: 8
                    topPadding: 4
                    spacing: 4
                    Text {
                        objectName: "profile-rules-footer"
                        anchors.verticalCenter: parent.verticalCenter
                        width: Math.min(implicitWidth, content.contentColumn.width - 16 - bypassLink.width - 4)
                        text: page.tr("This is a summary of the profile; bypass rules and runtime optimization can also affect traffic.")
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.caption)
                        wrapMode: Text.Wrap
                    }
                    VeskPressableButton {
                        id: bypassLink
                        objectName: "manage-bypass-rules"
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.tr("Manage bypass rules")
                        Accessible.name: text
                        onClicked: page.openBypassSettings()
                        contentItem: Text {
                            text: bypassLink.text
                            color: VeskPalette.readable(VeskPalette.accent)
                            font: VeskType.font(VeskType.caption)
                        }
                    }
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

    RuleRowMenu {
        id: ruleMenu
        objectName: "rule-row-menu"
        onTest: destination => page.testDestination(destination)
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
