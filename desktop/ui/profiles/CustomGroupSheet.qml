import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Profiles

// Adds, edits or deletes a custom proxy group of the active profile. The
// group lives in the profile's override record: its members follow its
// regions, name keywords and picked nodes, and the preview shows the
// members the engine will be given.
ProfileSheet {
    id: sheet
    // The group to edit ({ id, name, regions, includeKeywords,
    // excludeKeywords, manualNodes, mode, parentGroup, position }), or null.
    property var initial: model && model.editingCustomGroup ? model.editingCustomGroup : null
    property string initialParent: ""
    readonly property bool isEditing: initial !== null && initial !== undefined
    readonly property string yaml: model && model.activeProfile && model.activeProfile.yaml ? model.activeProfile.yaml : ""
    readonly property bool hasProfile: !!(model && model.activeProfile)
    readonly property var record: model && model.activeProfileOverrides ? model.activeProfileOverrides
                                : ({ formatVersion: 1, customGroups: [], hiddenKeywords: [] })
    readonly property var suggestions: OverridePreview.regions(yaml, 2)
    readonly property var nodeNames: OverridePreview.nodeNames(yaml)
    readonly property var parentCandidates: {
        const groups = model && model.activeProfileSummary && model.activeProfileSummary.proxyGroups
                     ? model.activeProfileSummary.proxyGroups : []
        const custom = (record.customGroups || []).map(g => g.name)
        return groups.filter(g => String(g.type).toLowerCase() === "select" && custom.indexOf(g.name) < 0).map(g => g.name)
    }

    property string name: isEditing ? initial.name : ""
    property var regions: isEditing ? initial.regions.slice() : []
    property string includeText: isEditing ? initial.includeKeywords.join(", ") : ""
    property string excludeText: isEditing ? initial.excludeKeywords.join(", ") : ""
    property var manualNodes: isEditing ? initial.manualNodes.slice() : []
    property int mode: isEditing ? initial.mode : 1
    property string parentGroup: isEditing ? (initial.parentGroup || "") : initialParent
    property int position: isEditing ? initial.position : 0
    property bool saving: false
    property bool saveFailed: false
    property bool confirmsDelete: false
    readonly property string groupId: isEditing ? initial.id : "00000000-0000-4000-8000-000000000000"

    readonly property var formGroup: {
        const group = { id: groupId, name: name, regions: regions, includeKeywords: OverridePreview.keywords(includeText),
                        excludeKeywords: OverridePreview.keywords(excludeText), manualNodes: manualNodes,
                        mode: mode, position: position }
        if (parentGroup.length > 0)
            group.parentGroup = parentGroup
        return group
    }
    readonly property var updatedRecord: {
        const groups = (record.customGroups || []).slice()
        const at = isEditing ? groups.findIndex(g => g.id === initial.id) : -1
        if (at >= 0)
            groups[at] = formGroup
        else
            groups.push(formGroup)
        return { formatVersion: record.formatVersion || 1, customGroups: groups, hiddenKeywords: record.hiddenKeywords || [] }
    }
    readonly property var preview: OverridePreview.preview(JSON.stringify(updatedRecord), yaml, name)
    readonly property bool hasChanges: {
        if (!isEditing)
            return name.length > 0 || includeText.length > 0 || excludeText.length > 0 || regions.length > 0
                || manualNodes.length > 0
        const keysOf = g => JSON.stringify([g.name, g.regions, g.includeKeywords, g.excludeKeywords, g.manualNodes,
                                            g.mode, g.parentGroup || "", g.position])
        return keysOf(formGroup) !== keysOf(initial)
    }
    readonly property bool canSave: preview.ok && hasProfile && !preview.nameConflict && hasChanges

    objectName: "custom-group-sheet"
    width: 680
    symbol: "list.bullet"
    tint: VeskPalette.indigo
    title: tr(isEditing ? "Edit group" : "New group")
    subtitle: tr("Members follow the rules below, so nodes the subscription adds or removes join or leave on their own.")
    isDirty: hasChanges
    isSaving: saving
    contentSpacing: 16
    primaryObjectName: "custom-group-save"
    primaryEnabled: canSave
    initialFocusItem: nameField
    leadingButtons: [
        SheetButton {
            objectName: "custom-group-delete"
            visible: sheet.isEditing
            role: "destructive"
            text: sheet.tr("Delete Group")
            onClicked: sheet.confirmsDelete = true
        }
    ]

    function tr(key) {
        return VeskText.get(key)
    }
    function toggleRegion(code) {
        const next = regions.slice()
        const at = next.indexOf(code)
        if (at >= 0)
            next.splice(at, 1)
        else
            next.push(code)
        regions = next
    }
    function store(newRecord) {
        saving = true
        saveFailed = false
        if (!model || typeof model.saveProfileOverrides !== "function") {
            saving = false
            return
        }
        model.saveProfileOverrides(newRecord, ok => {
            sheet.saving = false
            if (ok)
                sheet.dismissed()
            else
                sheet.saveFailed = true
        })
    }
    onPrimaryClicked: {
        if (canSave)
            store(updatedRecord)
    }
    function deleteGroup() {
        confirmsDelete = false
        const groups = (record.customGroups || []).filter(g => g.id !== initial.id)
        store({ formatVersion: record.formatVersion || 1, customGroups: groups, hiddenKeywords: record.hiddenKeywords || [] })
    }

    component FormRow: Item {
        id: formRow
        property string label
        default property alias control: slot.data
        width: parent ? parent.width : 0
        height: Math.max(44, slot.childrenRect.height + 12)
        Text {
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            text: formRow.label
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.body)
        }
        Item {
            id: slot
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(320, formRow.width * 0.55)
            height: childrenRect.height
        }
    }
    component RowDivider: Rectangle {
        x: 16
        width: parent ? parent.width - 16 : 0
        height: 1
        color: VeskPalette.separator
    }

    Flickable {
        width: parent.width
        height: 400
        contentWidth: width
        contentHeight: sections.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        Column {
            id: sections
            width: parent.width
            spacing: 16
            VeskPanel {
                width: parent.width
                contentItem: Column {
                    FormRow {
                        label: sheet.tr("Name")
                        SheetTextField {
                            id: nameField
                            objectName: "custom-group-name-field"
                            width: parent.width
                            placeholderText: sheet.tr("e.g. Hong Kong Auto")
                            horizontalAlignment: TextInput.AlignRight
                            text: sheet.name
                            onTextEdited: sheet.name = text
                        }
                    }
                    RowDivider {}
                    FormRow {
                        label: sheet.tr("Node selection")
                        VeskSegmentedPicker {
                            objectName: "custom-group-mode"
                            anchors.right: parent.right
                            options: [{ value: 0, title: sheet.tr("Manual") }, { value: 1, title: sheet.tr("Fastest") },
                                      { value: 2, title: sheet.tr("Failover") }]
                            selection: sheet.mode
                            onSelectionChanged: sheet.mode = selection
                        }
                    }
                    RowDivider {}
                    FormRow {
                        label: sheet.tr("Show in")
                        MenuButton {
                            objectName: "custom-group-parent"
                            anchors.right: parent.right
                            title: sheet.parentGroup.length > 0 ? sheet.parentGroup : sheet.tr("No other group")
                            items: [{ id: "parent-", title: sheet.tr("No other group") }].concat(
                                       sheet.parentCandidates.map(n => ({ id: "parent-" + n, title: n })))
                            onTriggered: id => sheet.parentGroup = id.substring(7)
                        }
                    }
                    RowDivider { visible: sheet.parentGroup.length > 0 }
                    FormRow {
                        visible: sheet.parentGroup.length > 0
                        label: sheet.tr("Position")
                        VeskSegmentedPicker {
                            objectName: "custom-group-position"
                            anchors.right: parent.right
                            options: [{ value: 0, title: sheet.tr("First") }, { value: 1, title: sheet.tr("Last") }]
                            selection: sheet.position
                            onSelectionChanged: sheet.position = selection
                        }
                    }
                }
            }
            Column {
                width: parent.width
                spacing: 8
                VeskSectionHeader { width: parent.width; title: sheet.tr("Nodes to include") }
                VeskPanel {
                    width: parent.width
                    contentItem: Column {
                        Column {
                            visible: sheet.suggestions.length > 0
                            width: parent.width
                            padding: 16
                            spacing: 8
                            Text {
                                text: sheet.tr("Regions")
                                color: VeskPalette.primaryText
                                font: VeskType.font(VeskType.body)
                            }
                            Flow {
                                width: parent.width - 32
                                spacing: 4
                                Repeater {
                                    model: sheet.suggestions
                                    OverrideChip {
                                        required property var modelData
                                        objectName: "region-chip-" + modelData.code
                                        title: VeskText.regionName(modelData.code)
                                        flag: modelData.code === "TW" ? "" : modelData.flag
                                        count: modelData.nodeCount
                                        isSelected: sheet.regions.indexOf(modelData.code) >= 0
                                        onClicked: sheet.toggleRegion(modelData.code)
                                    }
                                }
                            }
                        }
                        RowDivider { visible: sheet.suggestions.length > 0 }
                        FormRow {
                            label: sheet.tr("Name contains")
                            SheetTextField {
                                objectName: "custom-group-include-field"
                                width: parent.width
                                placeholderText: sheet.tr("Keywords, separated by commas")
                                horizontalAlignment: TextInput.AlignRight
                                text: sheet.includeText
                                onTextEdited: sheet.includeText = text
                            }
                        }
                        RowDivider {}
                        FormRow {
                            label: sheet.tr("Leave out names containing")
                            SheetTextField {
                                objectName: "custom-group-exclude-field"
                                width: parent.width
                                placeholderText: sheet.tr("e.g. game, 0.1x")
                                horizontalAlignment: TextInput.AlignRight
                                text: sheet.excludeText
                                onTextEdited: sheet.excludeText = text
                            }
                        }
                        RowDivider {}
                        FormRow {
                            label: sheet.tr("Picked nodes")
                            Item {
                                anchors.right: parent.right
                                width: pickNodes.implicitWidth
                                height: pickNodes.implicitHeight
                                SheetButton {
                                    id: pickNodes
                                    objectName: "custom-group-pick-nodes"
                                    text: sheet.manualNodes.length === 0 ? sheet.tr("Choose…")
                                        : VeskText.format("%lld chosen", [sheet.manualNodes.length])
                                    onClicked: nodePicker.open()
                                }
                                // The searchable checklist in a popover under
                                // the button; it starts without a search each
                                // time it opens.
                                T.Popup {
                                    id: nodePicker
                                    objectName: "custom-group-node-picker"
                                    y: pickNodes.height + 4
                                    x: pickNodes.width - width
                                    padding: 0
                                    background: Rectangle {
                                        radius: 10
                                        color: VeskPalette.controlBackground
                                        border.color: VeskPalette.separator
                                    }
                                    contentItem: Loader {
                                        active: nodePicker.visible
                                        sourceComponent: NodeChecklist {
                                            nodes: sheet.nodeNames
                                            selection: sheet.manualNodes
                                            onSelectionEdited: chosen => sheet.manualNodes = chosen
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
            Column {
                objectName: "custom-group-preview"
                width: parent.width
                spacing: 8
                VeskSectionHeader { width: parent.width; title: sheet.tr("Preview") }
                Text {
                    objectName: "custom-group-preview-hint"
                    visible: !sheet.preview.ok && !sheet.hasChanges
                    leftPadding: 8
                    text: sheet.tr("Choose regions, keywords or nodes for the group.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.callout)
                }
                VeskInlineMessage {
                    objectName: "custom-group-preview-error"
                    visible: !sheet.preview.ok && sheet.hasChanges
                    width: parent.width
                    kind: "warning"
                    isCompact: true
                    text: sheet.preview.error || ""
                }
                VeskInlineMessage {
                    objectName: "custom-group-name-conflict"
                    visible: sheet.preview.ok && sheet.hasProfile && !!sheet.preview.nameConflict
                    width: parent.width
                    kind: "warning"
                    isCompact: true
                    text: sheet.tr("A node or group in this profile already has this name.")
                }
                VeskInlineMessage {
                    objectName: "custom-group-no-members"
                    visible: sheet.preview.ok && sheet.hasProfile && !sheet.preview.nameConflict
                             && sheet.preview.members.length === 0
                    width: parent.width
                    kind: "warning"
                    isCompact: true
                    text: sheet.tr("No node matches yet. The group is kept and uses a direct connection until one does.")
                }
                MemberPreviewList {
                    objectName: "custom-group-members"
                    visible: sheet.preview.ok && sheet.hasProfile && !sheet.preview.nameConflict
                             && sheet.preview.members.length > 0
                    width: parent.width
                    caption: VeskText.format("%lld nodes match", [sheet.preview.ok ? sheet.preview.members.length : 0])
                    members: sheet.preview.ok ? sheet.preview.members : []
                }
            }
        }
    }
    VeskInlineMessage {
        objectName: "custom-group-save-failure"
        visible: sheet.saveFailed && !!(sheet.model && sheet.model.profileMessage)
        width: parent.width
        kind: "failure"
        text: sheet.model && sheet.model.profileMessage ? sheet.model.profileMessage : ""
    }
    VeskInlineMessage {
        objectName: "custom-group-confirm"
        visible: sheet.confirmsDelete
        width: parent.width
        kind: "warning"
        text: VeskText.format("Delete the group %@?", [sheet.isEditing ? sheet.initial.name : ""]) + " "
              + sheet.tr("Groups that list it no longer do. The subscription itself is not changed.")
    }
    SheetButton {
        objectName: "custom-group-confirm-delete"
        visible: sheet.confirmsDelete
        role: "destructive"
        text: sheet.tr("Delete Group")
        onClicked: sheet.deleteGroup()
    }
}
