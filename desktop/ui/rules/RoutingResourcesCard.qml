import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Profiles

// The routing data the active profile needs (Country.mmdb, GeoSite.dat):
// whether it is ready, Retry or the progress while it is prepared, and in
// the advanced part each resource's state with Import…, the automatic
// update switch and Download & Verify.
VeskPanel {
    id: card
    objectName: "routing-resources-card"
    // The application publishes the pages' names on its profile library
    // object; a fixture publishes them on the model itself.
    property var model: typeof tunnelManager === "undefined" ? null : (tunnelManager.profileLibrary || tunnelManager)
    property bool showsAdvanced: false
    readonly property var kinds: model && model.requiredRoutingResourceKinds ? model.requiredRoutingResourceKinds : []
    readonly property var statuses: model && model.routingResourceStatuses ? model.routingResourceStatuses : ({})
    readonly property bool isWorking: !!(model && (model.isUpdatingRoutingResources || model.isRefreshingRoutingResources))
    readonly property bool privacyAccepted: !!(model && model.hasAcceptedPrivacyDisclosure)
    readonly property bool canChange: privacyAccepted && !!(model && model.canChangeWhileIdle)
    readonly property bool isReady: kinds.every(k => statuses[k] && statuses[k].usable === true)
    readonly property var records: kinds.filter(k => statuses[k] && (statuses[k].status === "current" || statuses[k].status === "updateDue"))
                                        .map(k => statuses[k])
    // Files the user provided (origin 2) are theirs to keep: they never age.
    readonly property bool isNearingExpiry: records.some(r => r.origin !== 2 && r.nearingExpiry === true)
    readonly property string oldestUpdate: records.reduce((oldest, r) => oldest === "" || r.updatedAt < oldest ? r.updatedAt : oldest, "")
    readonly property string summaryText: {
        if (model && model.isUpdatingRoutingResources)
            return tr("Preparing routing rules…")
        if (model && model.isRefreshingRoutingResources)
            return tr("Checking for rule updates…")
        if (model && model.routingResourceMessageIsError)
            return tr("Routing rules need attention. Try preparing them again.")
        if (isReady && isNearingExpiry)
            return tr("Rule data is almost 30 days old. Choose Download & Verify to update it.")
        if (isReady && oldestUpdate.length > 0)
            return VeskText.format("Verified · updated %@", [ProfileFormat.shortDate(oldestUpdate)])
        if (isReady)
            return tr("Routing rules are ready.")
        return tr("Corvane prepares routing rules automatically when you connect.")
    }
    // When the automatic check last looked: per record the later of its
    // check and its update, the earliest of those over the records.
    readonly property string autoUpdateCaption: {
        if (!(model && model.isAutomaticRoutingResourceUpdateEnabled))
            return tr("Off. Use Download & Verify to update manually.")
        let earliest = ""
        for (const r of records) {
            const seen = r.lastCheckedAt && r.lastCheckedAt >= r.updatedAt ? r.lastCheckedAt : r.updatedAt
            if (seen && (earliest === "" || seen < earliest))
                earliest = seen
        }
        return earliest.length > 0
            ? VeskText.format("Checks weekly while connected. Last checked %@.", [ProfileFormat.shortDate(earliest)])
            : tr("Checks weekly while connected. Updates apply on the next connection.")
    }
    readonly property string lockReason: {
        if (isWorking || !model || !model.changeBlockedReason)
            return ""
        if (model.state === "connected")
            return tr("Import is available after disconnecting. Downloaded updates apply on the next connection.")
        return model.changeBlockedReason
    }
    signal importResource(string kind)

    function tr(key) {
        return VeskText.get(key)
    }
    function call(name, args) {
        if (model && typeof model[name] === "function")
            return model[name].apply(model, args || [])
        return undefined
    }
    function displayName(kind) {
        return kind === "countryMMDB" ? "Country.mmdb" : kind === "geoSite" ? "GeoSite.dat" : kind
    }
    function statusText(kind) {
        const s = statuses[kind]
        if (!s)
            return tr("Checking…")
        switch (s.status) {
        case "current": return VeskText.format("Verified · updated %@", [ProfileFormat.shortDate(s.updatedAt)])
        case "updateDue":
            return VeskText.format(s.usable ? "Update recommended · %@" : "Update required · %@",
                                                   [ProfileFormat.shortDate(s.updatedAt)])
        case "invalid": return tr("Invalid · replace before connecting")
        }
        return tr("Required · not installed")
    }
    function statusColor(kind) {
        const s = statuses[kind]
        if (!s || s.status === "notInstalled")
            return VeskPalette.secondaryText
        return s.status === "current" ? VeskPalette.green : VeskPalette.orange
    }

    contentItem: Column {
        padding: 16
        spacing: 12
        Item {
            width: card.width - 32
            height: Math.max(34, headerTexts.implicitHeight)
            VeskIconTile {
                id: tile
                symbol: "globe"
                color: VeskPalette.teal
                size: 34
                anchors.verticalCenter: parent.verticalCenter
            }
            Column {
                id: headerTexts
                x: tile.width + 12
                width: parent.width - x - headerAction.width - 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text {
                    text: card.tr("Rule resources")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.headline, Font.DemiBold)
                }
                Text {
                    objectName: "routing-rules-summary"
                    width: parent.width
                    text: card.summaryText
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption)
                    wrapMode: Text.Wrap
                }
            }
            Item {
                id: headerAction
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: card.isWorking ? 18 : retry.width
                height: 24
                VeskSpinner { visible: card.isWorking; anchors.centerIn: parent }
                SheetButton {
                    id: retry
                    objectName: "retry-routing-rules"
                    visible: !card.isWorking && !!(card.model && card.model.routingResourceMessageIsError)
                    small: true
                    text: card.tr("Retry")
                    enabled: card.canChange
                    onClicked: card.call("rebuildRoutingRules", [])
                }
            }
        }
        T.AbstractButton {
            objectName: "routing-rules-advanced"
            width: card.width - 32
            height: 22
            onClicked: card.showsAdvanced = !card.showsAdvanced
            contentItem: Row {
                spacing: 4
                VeskDisclosureChevron { isExpanded: card.showsAdvanced; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: card.tr("Advanced")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.callout)
                }
            }
        }
        Column {
            objectName: "routing-resources-advanced"
            visible: card.showsAdvanced
            width: card.width - 32
            spacing: 12
            Repeater {
                model: card.kinds
                Item {
                    required property string modelData
                    width: parent.width
                    height: 30
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 1
                        Text {
                            text: card.displayName(modelData)
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.callout, Font.Medium)
                        }
                        Text {
                            objectName: "routing-resource-status-" + modelData
                            text: card.statusText(modelData)
                            color: card.statusColor(modelData)
                            font: VeskType.font(VeskType.caption)
                        }
                    }
                    SheetButton {
                        objectName: "routing-resource-import-" + modelData
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        small: true
                        text: card.tr("Import…")
                        enabled: card.canChange && !card.isWorking
                        onClicked: card.importResource(modelData)
                    }
                }
            }
            Column {
                width: parent.width
                spacing: 4
                VeskRowToggle {
                    objectName: "routing-resources-auto-update"
                    width: parent.width
                    label: card.tr("Check for updates automatically")
                    enabled: card.privacyAccepted
                    checked: !!(card.model && card.model.isAutomaticRoutingResourceUpdateEnabled)
                    // A click flips `checked` and so cuts its binding: hand the
                    // wish to the model and show its answer again.
                    onToggled: {
                        const wanted = checked
                        checked = Qt.binding(() => !!(card.model && card.model.isAutomaticRoutingResourceUpdateEnabled))
                        card.call("setAutomaticRoutingResourceUpdateEnabled", [wanted])
                    }
                }
                Text {
                    objectName: "routing-resources-auto-update-caption"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: card.autoUpdateCaption
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption)
                }
            }
            Item {
                width: parent.width
                height: download.height
                Text {
                    objectName: "routing-resources-lock-reason"
                    visible: card.lockReason.length > 0
                    width: parent.width - download.width - 12
                    anchors.verticalCenter: parent.verticalCenter
                    text: card.lockReason
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption)
                    wrapMode: Text.Wrap
                }
                SheetButton {
                    id: download
                    objectName: "routing-resources-download"
                    anchors.right: parent.right
                    text: card.tr("Download & Verify")
                    isWorking: card.isWorking
                    enabled: !!(card.model && card.model.canDownloadRoutingResources)
                    onClicked: card.call("downloadRoutingResources", [])
                }
            }
            Text {
                objectName: "routing-resources-attribution"
                width: parent.width
                wrapMode: Text.Wrap
                text: card.tr("Bundled rules use DB-IP Lite and V2Fly data. Country rule updates may use MaxMind data through Tarnwick. See Open-Source Software for sources and licenses.")
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.caption)
            }
        }
        MessageLine {
            objectName: "routing-resources-message"
            visible: !!(card.model && card.model.routingResourceMessage)
            width: card.width - 32
            text: card.model && card.model.routingResourceMessage ? card.model.routingResourceMessage : ""
            isError: !!(card.model && card.model.routingResourceMessageIsError)
        }
    }
}
