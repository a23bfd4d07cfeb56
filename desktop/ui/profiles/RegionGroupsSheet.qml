import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Profiles

// One custom group per region that the active profile's node names point
// to, kept up to date as the subscription changes. Regions that already
// have a group of that name cannot be chosen; the others start chosen.
ProfileSheet {
    id: sheet
    property string initialParent: ""
    readonly property string yaml: model && model.activeProfile && model.activeProfile.yaml ? model.activeProfile.yaml : ""
    readonly property var record: model && model.activeProfileOverrides ? model.activeProfileOverrides
                                : ({ formatVersion: 1, customGroups: [], hiddenKeywords: [] })
    readonly property var suggestions: OverridePreview.regions(yaml, 2)
    readonly property var takenNames: {
        const names = OverridePreview.nodeNames(yaml)
        const groups = model && model.activeProfileSummary && model.activeProfileSummary.proxyGroups
                     ? model.activeProfileSummary.proxyGroups.map(g => g.name) : []
        return names.concat(groups)
    }
    readonly property var parentCandidates: {
        const groups = model && model.activeProfileSummary && model.activeProfileSummary.proxyGroups
                     ? model.activeProfileSummary.proxyGroups : []
        const custom = (record.customGroups || []).map(g => g.name)
        return groups.filter(g => String(g.type).toLowerCase() === "select" && custom.indexOf(g.name) < 0).map(g => g.name)
    }
    property var chosen: []
    property int mode: 1
    property string parentGroup: initialParent
    property bool saving: false
    property bool saveFailed: false
    readonly property var regionsToCreate: suggestions.filter(r => chosen.indexOf(r.code) >= 0 && !isExisting(r))

    objectName: "region-groups-sheet"
    symbol: "globe"
    tint: VeskPalette.indigo
    title: tr("Groups by region")
    subtitle: tr("One group for each region, kept up to date as the subscription changes.")
    isSaving: saving
    primaryObjectName: "region-groups-create"
    primaryTitle: VeskText.format("Create %lld groups", [regionsToCreate.length])
    primaryEnabled: regionsToCreate.length > 0

    function tr(key) {
        return VeskText.get(key)
    }
    // The new group's name, in the in-app language like the sheet's other
    // texts; it is saved so, and a group made earlier keeps its saved name.
    function groupName(region) {
        const flag = region.code === "TW" ? "" : region.flag
        const name = VeskText.regionName(region.code)
        return flag.length > 0 ? flag + " " + name : name
    }
    function isExisting(region) {
        return takenNames.indexOf(groupName(region)) >= 0
    }
    function toggle(code) {
        const next = chosen.slice()
        const at = next.indexOf(code)
        if (at >= 0)
            next.splice(at, 1)
        else
            next.push(code)
        chosen = next
    }
    Component.onCompleted: chosen = suggestions.filter(r => !isExisting(r)).map(r => r.code)
    onPrimaryClicked: {
        const groups = (record.customGroups || []).slice()
        for (const region of regionsToCreate) {
            const group = { id: "00000000-0000-4000-8000-" + ("000000000000" + groups.length).slice(-12),
                            name: groupName(region), regions: [region.code], includeKeywords: [], excludeKeywords: [],
                            manualNodes: [], mode: mode, position: 0 }
            if (parentGroup.length > 0)
                group.parentGroup = parentGroup
            groups.push(group)
        }
        saving = true
        saveFailed = false
        if (!model || typeof model.saveProfileOverrides !== "function") {
            saving = false
            return
        }
        model.saveProfileOverrides({ formatVersion: record.formatVersion || 1, customGroups: groups,
                                     hiddenKeywords: record.hiddenKeywords || [] }, ok => {
            sheet.saving = false
            if (ok)
                sheet.dismissed()
            else
                sheet.saveFailed = true
        })
    }

    Text {
        objectName: "region-groups-empty"
        visible: sheet.suggestions.length === 0
        width: parent.width
        height: 120
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
        text: sheet.tr("No regions found") + "\n" + sheet.tr("No two nodes in this profile name the same region. Use New Group with keywords instead.")
        color: VeskPalette.secondaryText
        font: VeskType.font(VeskType.callout)
    }
    VeskPanel {
        visible: sheet.suggestions.length > 0
        width: parent.width
        contentItem: Column {
            Repeater {
                id: regionRepeater
                model: sheet.suggestions
                Column {
                    required property var modelData
                    required property int index
                    width: parent.width
                    VeskRowToggle {
                        objectName: "region-row-" + modelData.code
                        x: 16
                        width: parent.width - 32
                        height: 44
                        readonly property bool existing: sheet.isExisting(modelData)
                        enabled: !existing
                        label: sheet.groupName(modelData) + "  ·  " + (existing ? sheet.tr("Already exists")
                               : VeskText.format("%lld nodes", [modelData.nodeCount]))
                        checked: !existing && sheet.chosen.indexOf(modelData.code) >= 0
                        onToggled: sheet.toggle(modelData.code)
                    }
                    Rectangle {
                        visible: index < regionRepeater.count - 1
                        x: 16
                        width: parent.width - 16
                        height: 1
                        color: VeskPalette.separator
                    }
                }
            }
        }
    }
    VeskPanel {
        visible: sheet.suggestions.length > 0
        width: parent.width
        contentItem: Column {
            NodeFieldRow {
                x: 16
                width: parent.width - 32
                height: 44
                label: sheet.tr("Node selection")
                VeskSegmentedPicker {
                    anchors.right: parent.right
                    options: [{ value: 0, title: sheet.tr("Manual") }, { value: 1, title: sheet.tr("Fastest") },
                              { value: 2, title: sheet.tr("Failover") }]
                    selection: sheet.mode
                    onSelectionChanged: sheet.mode = selection
                }
            }
            Rectangle { x: 16; width: parent.width - 16; height: 1; color: VeskPalette.separator }
            NodeFieldRow {
                x: 16
                width: parent.width - 32
                height: 44
                label: sheet.tr("Show in")
                MenuButton {
                    objectName: "region-groups-parent"
                    anchors.right: parent.right
                    title: sheet.parentGroup.length > 0 ? sheet.parentGroup : sheet.tr("No other group")
                    items: [{ id: "parent-", title: sheet.tr("No other group") }].concat(
                               sheet.parentCandidates.map(n => ({ id: "parent-" + n, title: n })))
                    onTriggered: id => sheet.parentGroup = id.substring(7)
                }
            }
        }
    }
    VeskInlineMessage {
        visible: sheet.saveFailed && !!(sheet.model && sheet.model.profileMessage)
        width: parent.width
        kind: "failure"
        text: sheet.model && sheet.model.profileMessage ? sheet.model.profileMessage : ""
    }
}
