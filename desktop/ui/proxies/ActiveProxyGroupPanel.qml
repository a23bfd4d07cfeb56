import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Proxies

// The group chosen in the tabs: its name and node in use, its selection
// mode (groups chosen by hand) or strategy, the failover banner, the last
// selection error and its members in the chosen order. Every action is an
// operation of the model.
VeskPanel {
    id: panel
    property var model
    // { id, name, type, members: [...] }
    property var group: ({})
    property var protocols: ({})
    property string sort: "default"
    property bool showsNextConnectionNote: false
    property bool showsSwitchHistory: false
    // The user asked to edit this user-defined group (the page shows its sheet).
    signal editRequested(string name)

    readonly property string groupName: group && group.name ? group.name : ""
    readonly property string kind: group && group.type ? String(group.type).toLowerCase() : ""
    readonly property bool isSelect: kind === "select"
    readonly property bool connected: model && model.state === "connected"
    readonly property var selection: model && model.proxySelections ? model.proxySelections[groupName] : undefined
    readonly property var visibleMembers: selection && selection.members ? selection.members
                                        : (group && group.members ? group.members : [])
    readonly property var currentMember: selection && selection.selected ? selection.selected : undefined
    readonly property string mode: modeFor(groupName)
    readonly property var preferredMember: mode === "failover" && model && model.preferredProxyMembers
                                           && model.preferredProxyMembers[groupName]
                                           ? model.preferredProxyMembers[groupName] : undefined
    readonly property var backupInUse: preferredMember !== undefined && currentMember !== undefined
                                       && preferredMember !== currentMember ? currentMember : undefined
    readonly property bool isBusy: contains(model ? model.proxySelectionRequests : [], groupName)
    readonly property bool isTestingGroup: contains(model ? model.proxyLatencyRequests : [], groupName)
    readonly property var latencies: {
        const out = {}
        const results = model && model.proxyLatencies && model.proxyLatencies[groupName]
                      ? model.proxyLatencies[groupName] : {}
        for (const member of visibleMembers) {
            if (isTestingGroup || contains(model ? model.memberLatencyRequests : [], groupName + ":" + member))
                out[member] = -2
            else if (results[member] !== undefined)
                out[member] = results[member]
        }
        return out
    }
    readonly property var rows: ProxyPageTexts.sortedMembers(visibleMembers, sort, latencies)
    readonly property bool anyRegionCode: rows.some(name => VeskBadgeText.regionCode(name).length > 0)
    readonly property var switchEvents: {
        const log = model && model.proxySwitchLog ? model.proxySwitchLog : []
        return log.filter(event => event.group === groupName)
    }
    readonly property var bannerSince: {
        const events = switchEvents
        if (events.length === 0)
            return undefined
        const latest = events[events.length - 1]
        return latest.reason === "unresponsive" && latest.to === currentMember ? latest.dateMs : undefined
    }
    readonly property bool showsBanner: connected && preferredMember !== undefined && currentMember !== undefined
                                        && currentMember !== preferredMember
    readonly property var selectionMessage: model && model.proxySelectionMessages
                                            ? model.proxySelectionMessages[groupName] : undefined
    readonly property bool isCustom: contains(model ? model.customProxyGroups : [], groupName)

    function tr(key) {
        void VeskEnvironment.languageRevision
        return VeskText.get(key)
    }
    function contains(list, value) {
        return !!list && Array.prototype.indexOf.call(list, value) >= 0
    }
    function modeFor(name) {
        const modes = model && model.proxySelectionModes ? model.proxySelectionModes : {}
        return modes[name] === "fastest" || modes[name] === "failover" ? modes[name] : "manual"
    }
    function isSpecialOutlet(member) {
        const specials = ["DIRECT", "REJECT", "REJECT-DROP"]
        const type = protocols[member]
        return specials.indexOf(String(member).toUpperCase()) >= 0
            || (type !== undefined && specials.indexOf(String(type).toUpperCase()) >= 0)
    }
    function protocolLabel(member) {
        const upper = String(member).toUpperCase()
        if (upper === "DIRECT")
            return tr("Direct")
        if (upper === "REJECT" || upper === "REJECT-DROP")
            return tr("Reject")
        if (protocols[member] !== undefined)
            return String(protocols[member]).toUpperCase()
        const groups = model && model.proxyGroups ? model.proxyGroups : []
        for (const g of groups) {
            if (g.name === member)
                return tr("Proxy group")
        }
        return tr("Unknown")
    }
    function badgeFor(member) {
        if (preferredMember !== undefined && member === preferredMember)
            return "preferred"
        if (backupInUse !== undefined && member === backupInUse)
            return "backupInUse"
        return ""
    }
    function callModel(operation, args) {
        if (!model || typeof model[operation] !== "function")
            return false
        model[operation].apply(model, args)
        return true
    }
    // A click on a node: manual selects it, failover makes it the
    // preferred node and selects it, fastest picks by itself. Chosen while
    // not connected, the node is used on the next connection.
    function selectMember(member) {
        const current = modeFor(groupName)
        if (current === "manual")
            callModel("requestProxySelection", [groupName, member])
        else if (current === "failover")
            callModel("selectPreferredMember", [groupName, member])
        else
            return
        if (!connected && !showsNextConnectionNote)
            showsNextConnectionNote = true
    }
    // When each member was measured in this group (unix ms), and the
    // latest of them for the test button's help.
    readonly property var measuredAt: model && model.latencyMeasuredAt && model.latencyMeasuredAt[groupName]
                                      ? model.latencyMeasuredAt[groupName] : ({})
    readonly property var lastTestedAt: {
        let latest
        for (const member in measuredAt) {
            if (latest === undefined || measuredAt[member] > latest)
                latest = measuredAt[member]
        }
        return latest
    }
    readonly property string testHelp: lastTestedAt !== undefined
        ? VeskText.format("Last tested at %@", [ProxyPageTexts.timeText(lastTestedAt, false)])
        : tr("Test latency for current group nodes")
    // A select group's snapshot is read again when the panel shows and when
    // the connection comes or goes; the model decides whether it is due.
    property string refreshedKey: ""
    function refreshSelection() {
        const key = groupName + (connected ? "\u0001connected" : "")
        if (!isSelect || groupName.length === 0 || key === refreshedKey)
            return
        refreshedKey = key
        callModel("refreshProxySelectionIfStale", [groupName])
    }
    Component.onCompleted: refreshSelection()
    onConnectedChanged: refreshSelection()
    onGroupNameChanged: refreshSelection()
    function testMember(member) { callModel("testMemberLatency", [member, groupName]) }
    function testGroup() { callModel("testLatency", [groupName]) }
    function setMode(value) { callModel("setProxySelectionMode", [value, groupName]) }

    Timer {
        // The next-connection note stands for 4 s.
        interval: 4000
        running: panel.showsNextConnectionNote
        onTriggered: panel.showsNextConnectionNote = false
    }

    contentItem: Column {
        id: body
        spacing: 0

        // Header row.
        Item {
            width: body.width
            height: Math.max(headerText.implicitHeight, controls.implicitHeight) + 28
            Column {
                id: headerText
                x: 16
                y: 14
                width: parent.width - controls.width - 48
                spacing: 4
                Row {
                    spacing: 8
                    Text {
                        objectName: "proxy-active-group-name"
                        text: panel.groupName
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.title3, Font.Bold)
                    }
                    Rectangle {
                        objectName: "proxy-group-custom-badge"
                        visible: panel.isCustom
                        width: customText.implicitWidth + 10
                        height: customText.implicitHeight + 4
                        radius: 4
                        color: VeskPalette.alpha(VeskPalette.secondaryLabel, 0.2)
                        anchors.verticalCenter: parent.verticalCenter
                        Text {
                            id: customText
                            anchors.centerIn: parent
                            text: panel.tr("Custom")
                            color: VeskPalette.secondaryText
                            font: VeskType.font(VeskType.caption, Font.DemiBold)
                        }
                    }
                }
                Row {
                    objectName: "proxy-current-node"
                    spacing: 5
                    readonly property var status: panel.currentMember !== undefined ? panel.latencies[panel.currentMember] : undefined
                    Text {
                        text: panel.currentMember !== undefined ? panel.tr("Current node")
                            : panel.isSelect ? panel.tr("No node selected yet") : panel.tr("Chooses a node once connected")
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.subheadline)
                    }
                    Text {
                        objectName: "proxy-current-node-name"
                        visible: panel.currentMember !== undefined
                        text: panel.currentMember !== undefined ? panel.currentMember : ""
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.subheadline, Font.DemiBold)
                    }
                    Text {
                        visible: panel.currentMember !== undefined && !panel.isSpecialOutlet(panel.currentMember)
                                 && typeof parent.status === "number" && parent.status >= 0
                        text: "\u00b7"
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.subheadline)
                    }
                    ProxyLatencyText {
                        visible: panel.currentMember !== undefined && !panel.isSpecialOutlet(panel.currentMember)
                                 && typeof parent.status === "number" && parent.status >= 0
                        latency: parent.status
                    }
                }
                Row {
                    objectName: "proxy-next-connection-note"
                    visible: panel.showsNextConnectionNote
                    spacing: 5
                    VeskSymbol {
                        name: "checkmark"
                        color: VeskPalette.secondaryText
                        size: 11
                        width: 11
                        height: 11
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        text: panel.tr("The selected node will be used on the next connection.")
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.caption)
                    }
                }
            }
            Row {
                id: controls
                anchors.right: parent.right
                anchors.rightMargin: 16
                y: 14
                spacing: 6
                VeskBorderedButton {
                    objectName: "proxy-edit-custom-group"
                    visible: panel.isCustom
                    symbol: "gearshape.fill"
                    text: panel.tr("Edit group")
                    showsTitle: false
                    onClicked: panel.editRequested(panel.groupName)
                }
                VeskBorderedButton {
                    id: historyButton
                    objectName: "proxy-switch-history-button"
                    visible: panel.mode !== "manual"
                    symbol: "clock"
                    text: panel.tr("Automatic switches")
                    showsTitle: false
                    onClicked: panel.showsSwitchHistory = !panel.showsSwitchHistory
                }
                VeskBorderedButton {
                    id: sortButton
                    objectName: "proxy-sort-picker"
                    symbol: "list.bullet"
                    text: VeskText.format("Sort: %@", [ProxyPageTexts.sortTitle(panel.sort)])
                    showsTitle: false
                    onClicked: sortMenu.popup(sortButton, 0, height + 4)
                }
                VeskBorderedButton {
                    id: testButton
                    objectName: "proxy-test-latency-" + panel.groupName
                    enabled: !panel.isTestingGroup
                    T.ToolTip.visible: testHover.hovered
                    T.ToolTip.text: panel.testHelp
                    T.ToolTip.delay: 600
                    HoverHandler { id: testHover }
                    onClicked: panel.testGroup()
                    contentItem: VeskProgressButtonLabel {
                        title: panel.tr("Test latency")
                        systemImage: "bolt.fill"
                        isWorking: panel.isTestingGroup
                        pixelSize: VeskType.callout
                    }
                }
            }
        }
        Rectangle { width: body.width; height: 1; color: VeskPalette.separator }

        // Mode section (chosen by hand) or the strategy.
        Column {
            x: 16
            width: body.width - 32
            topPadding: 12
            bottomPadding: 12
            spacing: 6
            Item {
                visible: panel.isSelect
                width: parent.width
                height: modePicker.implicitHeight
                Text {
                    text: panel.tr("Node selection")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.body, Font.DemiBold)
                    anchors.verticalCenter: parent.verticalCenter
                }
                VeskSegmentedPicker {
                    id: modePicker
                    objectName: "proxy-selection-mode-" + panel.groupName
                    // Shows the model's state; the model answers a pick.
                    holdsChoice: false
                    anchors.right: parent.right
                    accessibilityLabel: panel.tr("Node selection")
                    enabled: !panel.isBusy
                    selection: panel.mode
                    options: [{ value: "manual", title: panel.tr("Manual") },
                              { value: "fastest", title: panel.tr("Fastest") },
                              { value: "failover", title: panel.tr("Failover") }]
                    onPicked: value => panel.setMode(value)
                }
            }
            Text {
                objectName: "proxy-selection-mode-explanation"
                visible: panel.isSelect
                width: parent.width
                wrapMode: Text.Wrap
                text: panel.mode === "fastest"
                      ? panel.tr("Uses the fastest node that works, and moves on as soon as it stops answering.")
                      : panel.mode === "failover"
                        ? panel.tr("Uses the node you pick. When it stops answering, the fastest working node takes over until it answers again.")
                        : panel.tr("The node you pick stays in use, even when it stops answering.")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
            }
            // While a switch is checked the node controls are greyed; this
            // says why, and which address the check asks for.
            Text {
                objectName: "proxy-selection-checking"
                visible: panel.isBusy
                width: parent.width
                wrapMode: Text.Wrap
                text: visible && panel.model && typeof panel.model.proxyCheckURL === "function"
                      ? VeskText.format("Checking the new node against %@…", [panel.model.proxyCheckURL(panel.groupName)])
                      : ""
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
            }
            Row {
                objectName: "proxy-group-automatic-note"
                visible: !panel.isSelect
                spacing: 6
                VeskSymbol {
                    name: "questionmark.circle"
                    color: VeskPalette.accent
                    size: 13
                    width: 13
                    height: 13
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    text: panel.kind === "url-test" ? panel.tr("This group automatically uses the node with the lowest latency.")
                        : panel.kind === "fallback" ? panel.tr("This group uses the first node that responds, in list order.")
                        : panel.kind === "load-balance" ? panel.tr("This group spreads connections across its nodes.")
                        : panel.tr("This group chooses its node automatically.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.subheadline)
                }
            }
        }
        Rectangle { width: body.width; height: 1; color: VeskPalette.separator }

        Item {
            visible: panel.showsBanner
            width: body.width
            height: visible ? banner.height + 12 : 0
            FailoverBackupBanner {
                id: banner
                x: 16
                y: 12
                width: parent.width - 32
                preferred: panel.preferredMember !== undefined ? panel.preferredMember : ""
                backup: panel.currentMember !== undefined ? panel.currentMember : ""
                since: panel.bannerSince
            }
        }
        Item {
            visible: panel.selectionMessage !== undefined
            width: body.width
            height: visible ? message.implicitHeight + 12 : 0
            VeskInlineMessage {
                id: message
                objectName: "proxy-selection-message"
                x: 16
                y: 12
                width: parent.width - 32
                kind: "failure"
                isCompact: true
                text: panel.selectionMessage !== undefined ? panel.selectionMessage : ""
            }
        }

        Text {
            visible: panel.visibleMembers.length === 0
            x: 16
            topPadding: 12
            bottomPadding: 12
            text: panel.tr("This group has no nodes.")
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.subheadline)
        }
        Column {
            objectName: "proxy-group-members-table"
            visible: panel.visibleMembers.length > 0
            Accessible.role: Accessible.List
            Accessible.name: panel.tr("Proxy group members")
            x: 6
            width: body.width - 12
            topPadding: 6
            bottomPadding: 6
            Repeater {
                model: panel.rows
                ProxyNodeRow {
                    required property string modelData
                    width: parent.width
                    member: modelData
                    protocolName: panel.protocolLabel(modelData)
                    latency: panel.latencies[modelData]
                    isSelected: panel.currentMember === modelData
                    isBusy: panel.isBusy
                    showsLatency: !panel.isSpecialOutlet(modelData)
                    badge: panel.badgeFor(modelData)
                    showsSelectionControl: panel.isSelect
                    reservesRegionSlot: panel.anyRegionCode
                    canSelect: panel.isSelect && panel.mode !== "fastest"
                    measuredAt: panel.measuredAt[modelData]
                    onSelect: panel.selectMember(modelData)
                    onTest: panel.testMember(modelData)
                }
            }
        }
    }

    VeskMenu {
        id: sortMenu
        VeskMenuItem {
            objectName: "proxy-sort-default"
            text: ProxyPageTexts.sortTitle("default")
            checkable: true
            checked: panel.sort === "default"
            onTriggered: panel.sort = "default"
        }
        VeskMenuItem {
            objectName: "proxy-sort-latency"
            text: ProxyPageTexts.sortTitle("latency")
            checkable: true
            checked: panel.sort === "latency"
            onTriggered: panel.sort = "latency"
        }
        VeskMenuItem {
            objectName: "proxy-sort-name"
            text: ProxyPageTexts.sortTitle("name")
            checkable: true
            checked: panel.sort === "name"
            onTriggered: panel.sort = "name"
        }
    }
}
