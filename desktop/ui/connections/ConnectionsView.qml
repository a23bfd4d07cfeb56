import QtQuick
import QtQuick.Controls.Basic as C
import Corvane.Design
import Corvane.DesignCore
import Corvane.Connections

// The live connections page: the session bar, the connections of the
// newest telemetry snapshot as a table (or one row per app), filtered by
// outlet, app and search text, sorted by traffic or destination, with a
// pause that freezes the rows while the session counters stay live, and
// row menus that close connections or make a rule of a destination.
Rectangle {
    id: page
    objectName: "connections-page"
    // The application model (the harness gives a fixture of its shape).
    property var model: typeof tunnelManager !== "undefined" ? tunnelManager : null
    readonly property string connectionState: model && model.state ? model.state : "disconnected"
    readonly property bool connected: connectionState === "connected"
    readonly property var groupNames: {
        const groups = model && model.proxyGroups ? model.proxyGroups : []
        return groups.map(group => group.name)
    }
    property bool showingDisconnectConfirmation: false
    // The inspected row's details, copied when the inspector opened.
    property var inspectedDetails: null

    width: 1040
    height: 820
    color: VeskPalette.windowBackground
    Accessible.role: Accessible.Pane
    Accessible.name: tr("Connections")

    function tr(key) {
        void VeskEnvironment.languageRevision
        return VeskText.get(key)
    }
    function trFormat(key, args) {
        void VeskEnvironment.languageRevision
        return VeskText.format(key, args)
    }

    ConnectionTableModel {
        id: table
        objectName: "connections-table-model"
        connections: page.model && page.model.connections ? page.model.connections : []
        connected: page.connected
        nowUnixMs: page.model && page.model.nowUnixMs ? page.model.nowUnixMs : 0
        Component.onCompleted: {
            if (page.model && page.model.listPaused === true)
                paused = true
        }
    }
    readonly property alias tableModel: table
    // While the page is shown its rows follow the engine at up to the
    // real-time cadence.
    TelemetryDemand {
        objectName: "connections-telemetry-demand"
        model: page.model
        source: "connections"
        ceiling: "realtime"
    }

    // ----- actions (the menus call these; each hands its work to the model) -----
    function callModel(operation, args) {
        if (!page.model || typeof page.model[operation] !== "function")
            return false
        page.model[operation].apply(page.model, args)
        return true
    }
    function togglePause() { table.togglePause() }
    function inspect(row) { inspectedDetails = table.rowDetails(row) }
    // The row's menu, as a right click on its destination (or its app on
    // the app table) opens it.
    function openRowMenu(row) {
        if (table.groupsByApp)
            appMenu.openFor(row)
        else
            connectionMenu.openFor(row)
    }
    function copyText(text) {
        clipboard.text = text
        clipboard.selectAll()
        clipboard.copy()
    }
    function closeAllConnections() { callModel("closeAllConnections", []) }
    function closeConnection(row) {
        const d = table.rowDetails(row)
        callModel("closeConnection", [d.transport, d.destination, d.destinationPort, d.startedAtUnixMilliseconds])
    }
    function closeConnectionsOfApp(key) { callModel("closeConnectionsOfApp", [key]) }
    // A rule for the row's destination: the candidate's kind and value with
    // the chosen target; the row's connection closes once the rule stands
    // (the model decides, while connected).
    function createDestinationRule(row, candidateIndex, target) {
        const d = table.rowDetails(row)
        const candidates = ConnectionTexts.ruleCandidates(d.destination || "")
        if (candidateIndex < 0 || candidateIndex >= candidates.length)
            return false
        const c = candidates[candidateIndex]
        return callModel("addDestinationRule", [c.kind, c.value, c.noResolve, target, d.transport, d.destination,
                                                d.destinationPort, d.startedAtUnixMilliseconds])
    }
    // An app rule for the row's application; it closes no connection.
    function createApplicationRule(row, target) {
        const d = table.rowDetails(row)
        if (d.appUnknown !== false)
            return false
        return callModel("setApplicationRule", [d.sourceSigningIdentifier || "", d.sourceExecutablePath || "",
                                                d.appName || "", target])
    }
    // The stored rule of an offered candidate: its target text, or "".
    function existingRuleTarget(candidate) {
        if (!page.model || typeof page.model.destinationRuleTarget !== "function")
            return ""
        return page.model.destinationRuleTarget(candidate.kind, candidate.value) || ""
    }
    function existingApplicationRuleTarget(d) {
        if (!page.model || typeof page.model.applicationRuleTarget !== "function")
            return ""
        return page.model.applicationRuleTarget(d.sourceSigningIdentifier || "", d.sourceExecutablePath || "") || ""
    }
    // Removes the candidate's stored rule; the row's connection closes once
    // that stands (the model decides, while connected).
    function removeDestinationRule(row, candidateIndex) {
        const d = table.rowDetails(row)
        const candidates = ConnectionTexts.ruleCandidates(d.destination || "")
        if (candidateIndex < 0 || candidateIndex >= candidates.length)
            return false
        const c = candidates[candidateIndex]
        return callModel("removeDestinationRule", [c.kind, c.value, d.transport, d.destination, d.destinationPort,
                                                   d.startedAtUnixMilliseconds])
    }
    function removeApplicationRule(row) {
        const d = table.rowDetails(row)
        if (d.appUnknown !== false)
            return false
        return callModel("removeApplicationRule", [d.sourceSigningIdentifier || "", d.sourceExecutablePath || ""])
    }
    function revealApplication(d) {
        return ConnectionTexts.revealInFileManager(d.sourceExecutablePath || "")
    }
    function disconnect() { callModel("setEnabled", [false, false]) }
    function performPrimaryAction() {
        const on = !(connectionState === "connecting" || connectionState === "connected"
                     || connectionState === "recovering")
        callModel("setEnabled", [on, false])
    }

    Column {
        id: content
        anchors.fill: parent
        spacing: 0

        // Header and toolbar.
        Item {
            width: parent.width
            height: header.implicitHeight + 32
            VeskPageHeader {
                id: header
                x: 20
                y: 20
                width: parent.width - 40
                section: "connections"
                title: page.tr("Connections")
                summary: page.tr("Review the current session and available telemetry.")

                VeskBorderedButton {
                    id: viewMenuButton
                    objectName: "connections-view-menu"
                    symbol: table.groupsByApp ? "line.3.horizontal.decrease.circle.fill" : "line.3.horizontal.decrease.circle"
                    text: page.tr("View")
                    showsIndicator: true
                    C.ToolTip.text: page.tr("Group and sort connections")
                    onClicked: viewMenu.popup(viewMenuButton, 0, height + 4)
                }
                VeskBorderedButton {
                    objectName: "connections-pause-button"
                    symbol: table.paused ? "play.fill" : "pause.fill"
                    showsTitle: false
                    text: table.paused ? page.tr("Resume list") : page.tr("Pause list")
                    C.ToolTip.text: text
                    prominent: table.paused
                    tint: VeskPalette.orange
                    onClicked: page.togglePause()
                }
                VeskBorderedButton {
                    id: moreMenuButton
                    objectName: "connections-more-menu"
                    symbol: "ellipsis.circle"
                    text: page.tr("More")
                    C.ToolTip.text: page.tr("Close all connections without disconnecting")
                    onClicked: moreMenu.popup(moreMenuButton, 0, height + 4)
                }
            }
        }

        SessionBar {
            id: sessionBar
            x: 20
            width: parent.width - 40
            model: page.model
            onPrimaryAction: page.performPrimaryAction()
        }
        Item { width: 1; height: 8 }

        // The list, or the empty state when there is nothing at all.
        Item {
            id: mainArea
            width: parent.width
            height: page.height - y - summaryLine.height

            FeatureEmptyState {
                objectName: "connections-empty-state"
                visible: table.sourceCount === 0
                x: 20
                y: 8
                width: parent.width - 40
                symbol: "arrow.left.arrow.right"
                title: page.connected ? page.tr("No active connections") : page.tr("No connections yet")
                detail: page.connected
                        ? page.tr("Each live connection shows its destination, matched rule, outlet and traffic.")
                        : page.tr("Connect to see each connection's destination, matched rule, outlet and traffic.")
            }

            Column {
                id: listSection
                visible: table.sourceCount > 0
                x: 20
                width: parent.width - 40
                height: parent.height - 8
                spacing: 0

                VeskFilterBarLayout {
                    id: filterBar
                    objectName: "connections-filter-bar"
                    x: 12
                    width: parent.width - 24
                    height: Math.max(outletFilter.implicitHeight, search.implicitHeight) + 24
                    // The segments while they fit, else a compact menu.
                    Item {
                        id: outletFilter
                        readonly property bool compact: outletPicker.implicitWidth > width
                        implicitWidth: outletPicker.implicitWidth
                        implicitHeight: outletPicker.implicitHeight
                        VeskSegmentedPicker {
                            id: outletPicker
                            objectName: "connections-filter-picker"
                            visible: !outletFilter.compact
                            accessibilityLabel: page.tr("Filter")
                            readonly property var counts: table.outletCounts
                            options: [
                                { value: 0, title: page.tr("All") + " " + counts[0] },
                                { value: 1, title: page.tr("Proxied") + " " + counts[1] },
                                { value: 2, title: page.tr("Direct") + " " + counts[2] },
                                { value: 3, title: page.tr("Rejected") + " " + counts[3] }
                            ]
                            bindingTarget: table
                            bindingProperty: "outletFilter"
                        }
                        VeskBorderedButton {
                            id: compactFilter
                            objectName: "connections-filter-picker"
                            visible: outletFilter.compact
                            controlSize: 1
                            showsIndicator: true
                            text: [page.tr("All"), page.tr("Proxied"), page.tr("Direct"), page.tr("Rejected")][table.outletFilter]
                            Accessible.name: page.tr("Filter")
                            onClicked: compactFilterMenu.popup(compactFilter, 0, height + 4)
                        }
                        VeskMenu {
                            id: compactFilterMenu
                            VeskMenuItem { objectName: "connections-filter-all"; text: page.tr("All"); onTriggered: table.outletFilter = 0 }
                            VeskMenuItem { objectName: "connections-filter-proxied"; text: page.tr("Proxied"); onTriggered: table.outletFilter = 1 }
                            VeskMenuItem { objectName: "connections-filter-direct"; text: page.tr("Direct"); onTriggered: table.outletFilter = 2 }
                            VeskMenuItem { objectName: "connections-filter-rejected"; text: page.tr("Rejected"); onTriggered: table.outletFilter = 3 }
                        }
                    }
                    VeskSearchField {
                        id: search
                        objectName: "connections-search"
                        prompt: page.tr("Search connections")
                        accessibilityIdentifier: "connections-search-field"
                        text: page.model && page.model.searchText ? page.model.searchText : ""
                        onTextChanged: table.searchText = text
                    }
                }

                Row {
                    objectName: "connections-app-filter"
                    visible: table.hasAppFilter
                    x: 16
                    width: parent.width - 32
                    height: visible ? 28 : 0
                    spacing: 8
                    VeskSymbol {
                        name: "line.3.horizontal.decrease.circle.fill"
                        color: VeskPalette.accent
                        size: 14
                        width: 14
                        height: 14
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        text: page.trFormat("Only connections from %@", [table.appFilterName])
                        width: parent.width - 30 - showAll.width
                        elide: Text.ElideMiddle
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.callout)
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    C.Button {
                        id: showAll
                        objectName: "connections-clear-app-filter"
                        flat: true
                        text: page.tr("Show all apps")
                        font: VeskType.font(VeskType.callout)
                        palette.buttonText: VeskPalette.accent
                        anchors.verticalCenter: parent.verticalCenter
                        onClicked: table.clearAppFilter()
                    }
                }

                // Column titles.
                Row {
                    id: headerRow
                    objectName: "connections-table-header"
                    width: parent.width
                    height: 28
                    Repeater {
                        model: table.groupsByApp ? 4 : 6
                        Text {
                            required property int index
                            width: tableView.columnWidth(index)
                            height: headerRow.height
                            leftPadding: 8
                            rightPadding: 8
                            verticalAlignment: Text.AlignVCenter
                            horizontalAlignment: tableView.isNumeric(index) ? Text.AlignRight : Text.AlignLeft
                            elide: Text.ElideRight
                            text: { void table.groupsByApp; return table.columnTitle(index) }
                            color: VeskPalette.secondaryText
                            font: VeskType.font(VeskType.caption, Font.DemiBold)
                        }
                    }
                }
                Rectangle { width: parent.width; height: 1; color: VeskPalette.separator }

                TableView {
                    id: tableView
                    objectName: table.groupsByApp ? "connections-app-table" : "connections-table"
                    width: parent.width
                    height: listSection.height - y
                    clip: true
                    model: table
                    boundsBehavior: Flickable.StopAtBounds
                    reuseItems: true
                    Accessible.name: table.groupsByApp ? page.tr("Apps") : page.tr("Connections")

                    function isNumeric(column) {
                        return table.groupsByApp ? (column === 1 || column === 3) : (column === 4 || column === 5)
                    }
                    // Widths measured from the shown rows' texts: the
                    // numbers and the outlet stay whole first, then the app,
                    // the destination and the rule share what is left (a
                    // short text whole before a long one); a rule's badge,
                    // a port and the app's tile always show.
                    property var columnWidths: []
                    function columnWidth(column) {
                        return column < columnWidths.length ? columnWidths[column] : 0
                    }
                    function widest(metrics, texts) {
                        let most = 0
                        for (let i = 0; i < texts.length; ++i)
                            most = Math.max(most, Math.ceil(metrics.advanceWidth(texts[i])))
                        return most
                    }
                    function refit() {
                        const apps = table.groupsByApp
                        const count = apps ? 4 : 6
                        // Cell padding 8 on each side, and a pixel for rounding.
                        const pad = 17
                        let titles = []
                        for (let i = 0; i < count; ++i)
                            titles.push(pad + Math.ceil(titleMetrics.advanceWidth(table.columnTitle(i))))
                        const column = role => table.roleTexts([role]).map(texts => texts[0])
                        const appNeed = pad + 28 + widest(mediumMetrics, column("appName"))
                        let demands
                        if (apps) {
                            demands = [
                                { minimum: 140, need: appNeed, maximum: 520, rank: 2 },
                                { minimum: 72, need: pad + widest(numberMetrics, column("connectionCount")), maximum: 120, rank: 0 },
                                { minimum: 84, need: pad + widest(bodyMetrics, column("outletText")), maximum: 320, rank: 1 },
                                { minimum: 64, need: pad + widest(numberMetrics, column("downloadText").concat(column("uploadText"))), maximum: 120, rank: 0 }
                            ]
                        } else {
                            // A rule's badge never gives way; its payload
                            // goes under it when the line is too short, and
                            // only then gives way.
                            const ruleMinimum = pad + 8 + widest(badgeMetrics, column("ruleKind"))
                            const ruleNeed = Math.max(ruleMinimum, pad + widest(bodyMetrics, column("rulePayload")))
                            const ports = widest(mediumMetrics, column("portText"))
                            demands = [
                                { minimum: pad + 20, need: appNeed, maximum: 260, rank: 2 },
                                { minimum: pad + ports + 16, need: pad + widest(mediumMetrics, column("endpoint")), maximum: 520, rank: 2 },
                                { minimum: Math.max(60, ruleMinimum), need: ruleNeed, maximum: 400, rank: 2 },
                                { minimum: 64, need: pad + 30 + widest(mediumMetrics, column("outletText")), maximum: 320, rank: 1 },
                                { minimum: 52, need: pad + widest(numberMetrics, column("downloadText").concat(column("uploadText"))), maximum: 120, rank: 0 },
                                { minimum: 56, need: pad + widest(numberMetrics, column("durationText")), maximum: 100, rank: 0 }
                            ]
                        }
                        for (let i = 0; i < count; ++i)
                            demands[i].need = Math.max(demands[i].need, titles[i])
                        const fitted = ConnectionTexts.fitColumns(width, demands)
                        if (JSON.stringify(fitted) !== JSON.stringify(columnWidths)) {
                            columnWidths = fitted
                            forceLayout()
                        }
                    }
                    FontMetrics { id: bodyMetrics; font: VeskType.font(VeskType.body) }
                    FontMetrics { id: mediumMetrics; font: VeskType.font(VeskType.body, Font.Medium) }
                    FontMetrics { id: numberMetrics; font: VeskType.font(VeskType.body, Font.Normal, true) }
                    FontMetrics { id: badgeMetrics; font: VeskType.font(VeskType.caption2, Font.DemiBold, true) }
                    FontMetrics { id: titleMetrics; font: VeskType.font(VeskType.caption, Font.DemiBold) }
                    Connections {
                        target: table
                        function onModelReset() { tableView.refit() }
                        function onRowsInserted() { tableView.refit() }
                        function onRowsRemoved() { tableView.refit() }
                        function onDataChanged() { tableView.refit() }
                        function onLayoutChanged() { tableView.refit() }
                        function onColumnsInserted() { tableView.refit() }
                        function onColumnsRemoved() { tableView.refit() }
                    }
                    Component.onCompleted: refit()
                    columnWidthProvider: column => columnWidth(column)
                    rowHeightProvider: () => 44
                    onWidthChanged: refit()

                    delegate: ConnectionTableCell {
                        appRows: table.groupsByApp
                        onContextMenuRequested: (row, column, x, y) => {
                            if (table.groupsByApp) {
                                appMenu.openFor(row)
                            } else if (column === 1) {
                                connectionMenu.openFor(row)
                            } else if (column === 0) {
                                appMenu.openFor(row)
                            }
                        }
                        onDoubleClicked: (row, column) => {
                            if (table.groupsByApp)
                                table.showOnlyApp(row)
                            else if (column === 1)
                                page.inspect(row)
                        }
                        // A click on a connection opens its details, as
                        // "Connection details" of its menu does.
                        onActivated: (row, column) => {
                            if (!table.groupsByApp)
                                page.inspect(row)
                        }
                    }
                }
            }

            // Nothing passes the filters.
            Column {
                objectName: "connections-no-matches"
                visible: table.sourceCount > 0 && table.displayedCount === 0
                anchors.centerIn: listSection
                spacing: 8
                VeskSymbol {
                    name: "magnifyingglass"
                    color: VeskPalette.secondaryText
                    size: 28
                    width: 28
                    height: 28
                    anchors.horizontalCenter: parent.horizontalCenter
                }
                Text {
                    text: page.tr("No matching connections")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.title3, Font.DemiBold)
                    anchors.horizontalCenter: parent.horizontalCenter
                }
                Text {
                    text: page.tr("Change the filter, or clear the search field.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.callout)
                    anchors.horizontalCenter: parent.horizontalCenter
                }
            }
        }

        // The summary line: the paused notice, the count, the privacy note.
        Rectangle {
            id: summaryLine
            width: parent.width
            height: 34
            color: "transparent"
            Rectangle { width: parent.width; height: 1; color: VeskPalette.separator }
            Row {
                x: 20
                width: parent.width - 40
                height: parent.height
                spacing: 12
                Row {
                    visible: table.paused
                    spacing: 5
                    anchors.verticalCenter: parent.verticalCenter
                    VeskSymbol {
                        name: "pause.fill"
                        color: VeskPalette.readable(VeskPalette.orange)
                        size: 12
                        width: 12
                        height: 12
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        objectName: "connections-paused-notice"
                        text: page.tr("List paused · session counters are live")
                        color: VeskPalette.readable(VeskPalette.orange)
                        font: VeskType.font(VeskType.callout)
                    }
                }
                Text {
                    objectName: "connections-count-summary"
                    visible: text.length > 0
                    text: { void VeskEnvironment.languageRevision; return table.countText }
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.callout)
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "connections-privacy-summary"
                    text: page.tr("Counted on this Mac only; nothing is reported.")
                    C.ToolTip.text: page.tr("Only connections visible on this Mac are counted, and nothing is reported anywhere.")
                    Accessible.description: C.ToolTip.text
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.callout)
                    elide: Text.ElideRight
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }

    // ----- menus -----
    VeskMenu {
        id: viewMenu
        objectName: "connections-view-menu-items"
        VeskMenuItem {
            objectName: "connections-group-by-app"
            text: page.tr("Group by app")
            checkable: true
            checked: table.groupsByApp
            onTriggered: table.groupsByApp = checked
        }
        VeskMenuSeparator {}
        // The sort picker, inline: its title, then its choices, the
        // chosen one checked.
        VeskMenuItem {
            objectName: "connections-sort-picker"
            text: page.tr("Sort")
            enabled: false
        }
        VeskMenuItem {
            objectName: "connections-sort-traffic"
            text: page.tr("By traffic")
            checkable: true
            checked: table.sort === 0
            onTriggered: table.sort = 0
        }
        VeskMenuItem {
            objectName: "connections-sort-destination"
            text: page.tr("By destination")
            checkable: true
            checked: table.sort === 1
            onTriggered: table.sort = 1
        }
    }
    VeskMenu {
        id: moreMenu
        VeskMenuItem {
            objectName: "close-all-connections"
            text: page.tr("Close All")
            enabled: page.connected && table.liveCount > 0
            onTriggered: page.closeAllConnections()
        }
        VeskMenuSeparator {}
        VeskMenuItem {
            objectName: "disconnect-all-connections"
            text: page.tr("Disconnect")
            enabled: page.connected
            onTriggered: page.showingDisconnectConfirmation = true
        }
    }
    ConnectionRowMenus {
        id: connectionMenu
        objectName: "connections-row-menu"
        page: page
        table: table
    }
    ConnectionRowMenus {
        id: appMenu
        page: page
        table: table
        appOnly: true
    }

    // The inspector, over the page.
    Rectangle {
        objectName: "connections-inspector-overlay"
        visible: page.inspectedDetails !== null
        anchors.fill: parent
        z: 20
        color: VeskPalette.alpha("black", 0.25)
        MouseArea { anchors.fill: parent }
        ConnectionInspector {
            anchors.centerIn: parent
            details: page.inspectedDetails !== null ? page.inspectedDetails : ({})
            onCopyRequested: text => page.copyText(text)
            onDone: page.inspectedDetails = null
        }
    }

    // The clipboard's way in: a text field that copies its selection.
    TextEdit {
        id: clipboard
        visible: false
    }

    C.Popup {
        id: disconnectConfirmation
        objectName: "connections-disconnect-confirmation"
        visible: page.showingDisconnectConfirmation
        anchors.centerIn: parent
        modal: true
        padding: 20
        onClosed: page.showingDisconnectConfirmation = false
        background: Rectangle { radius: 12; color: VeskPalette.controlBackground; border.color: VeskPalette.separator }
        contentItem: Column {
            spacing: 12
            width: 320
            Text {
                text: page.tr("Disconnect Tunnel")
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.headline, Font.DemiBold)
            }
            Text {
                width: 320
                wrapMode: Text.Wrap
                text: page.tr("Disconnecting the tunnel will stop proxy routing and terminate all active connections.")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.callout)
            }
            Row {
                spacing: 8
                anchors.right: parent.right
                VeskBorderedButton {
                    objectName: "connections-disconnect-cancel"
                    text: page.tr("Cancel")
                    onClicked: disconnectConfirmation.close()
                }
                VeskBorderedButton {
                    objectName: "connections-disconnect-confirm"
                    text: page.tr("Disconnect")
                    prominent: true
                    tint: VeskPalette.red
                    onClicked: {
                        page.disconnect()
                        disconnectConfirmation.close()
                    }
                }
            }
        }
    }
}
