import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Profiles

// The words whose nodes leave every group of the active profile, with the
// nodes they hide previewed; the subscription itself is not changed.
ProfileSheet {
    id: sheet
    readonly property string yaml: model && model.activeProfile && model.activeProfile.yaml ? model.activeProfile.yaml : ""
    readonly property var record: model && model.activeProfileOverrides ? model.activeProfileOverrides
                                : ({ formatVersion: 1, customGroups: [], hiddenKeywords: [] })
    readonly property var savedKeywords: record.hiddenKeywords || []
    property var keywords: savedKeywords.slice()
    property string draft: ""
    property bool saving: false
    property bool saveFailed: false
    readonly property var updatedRecord: ({ formatVersion: record.formatVersion || 1,
                                            customGroups: record.customGroups || [], hiddenKeywords: keywords })
    readonly property var preview: OverridePreview.preview(JSON.stringify(updatedRecord), yaml, "")
    readonly property var hiddenNodeNames: preview.ok ? preview.hiddenNodes : []
    readonly property bool changed: JSON.stringify(keywords) !== JSON.stringify(savedKeywords)
    readonly property var suggestedKeywords: (model && model.noticeKeywords ? model.noticeKeywords : [])
                                             .filter(w => keywords.indexOf(w) < 0)

    objectName: "hidden-nodes-sheet"
    symbol: "xmark.circle"
    tint: VeskPalette.indigo
    title: tr("Hide nodes")
    subtitle: tr("Nodes whose names contain these words leave every group. The subscription itself is not changed.")
    isDirty: changed || draft.trim().length > 0
    isSaving: saving
    primaryObjectName: "hidden-nodes-save"
    primaryEnabled: changed
    initialFocusItem: draftField

    function tr(key) {
        return VeskText.get(key)
    }
    function addDraftKeywords() {
        const next = keywords.slice()
        for (const word of OverridePreview.keywords(draft)) {
            if (next.indexOf(word) < 0)
                next.push(word)
        }
        keywords = next
        draft = ""
        draftField.text = ""
    }
    function removeKeyword(word) {
        keywords = keywords.filter(w => w !== word)
    }
    function addKeyword(word) {
        keywords = keywords.concat([word])
    }
    onPrimaryClicked: {
        saving = true
        saveFailed = false
        if (!model || typeof model.saveProfileOverrides !== "function") {
            saving = false
            return
        }
        model.saveProfileOverrides(updatedRecord, ok => {
            sheet.saving = false
            if (ok)
                sheet.dismissed()
            else
                sheet.saveFailed = true
        })
    }

    VeskPanel {
        width: parent.width
        contentItem: Column {
            padding: 16
            spacing: 12
            Row {
                spacing: 8
                SheetTextField {
                    id: draftField
                    objectName: "hidden-nodes-field"
                    width: sheet.width - 52 - 32 - addButton.width - 8
                    placeholderText: sheet.tr("Add a word, e.g. Expire")
                    onTextEdited: sheet.draft = text
                    onAccepted: sheet.addDraftKeywords()
                }
                SheetButton {
                    id: addButton
                    objectName: "hidden-nodes-add"
                    text: sheet.tr("Add")
                    enabled: sheet.draft.trim().length > 0
                    onClicked: sheet.addDraftKeywords()
                }
            }
            Flow {
                visible: sheet.keywords.length > 0
                width: sheet.width - 52 - 32
                spacing: 4
                Repeater {
                    model: sheet.keywords
                    OverrideChip {
                        required property string modelData
                        objectName: "hidden-keyword-" + modelData
                        title: modelData
                        symbol: "xmark.circle"
                        onClicked: sheet.removeKeyword(modelData)
                    }
                }
            }
            Flow {
                visible: sheet.suggestedKeywords.length > 0
                width: sheet.width - 52 - 32
                spacing: 4
                Text {
                    text: sheet.tr("Found in this profile:")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption)
                }
                Repeater {
                    model: sheet.suggestedKeywords
                    OverrideChip {
                        required property string modelData
                        objectName: "suggested-keyword-" + modelData
                        title: modelData
                        symbol: "chevron.right"
                        onClicked: sheet.addKeyword(modelData)
                    }
                }
            }
        }
    }
    Text {
        objectName: "hidden-nodes-none"
        visible: sheet.hiddenNodeNames.length === 0
        leftPadding: 8
        text: sheet.tr(sheet.keywords.length === 0 ? "No node is hidden." : "No node name contains these words.")
        color: VeskPalette.secondaryText
        font: VeskType.font(VeskType.callout)
    }
    MemberPreviewList {
        objectName: "hidden-nodes-preview"
        visible: sheet.hiddenNodeNames.length > 0
        width: parent.width
        caption: VeskText.format("%lld nodes hidden", [sheet.hiddenNodeNames.length])
        members: sheet.hiddenNodeNames
    }
    VeskInlineMessage {
        visible: sheet.saveFailed && !!(sheet.model && sheet.model.profileMessage)
        width: parent.width
        kind: "failure"
        text: sheet.model && sheet.model.profileMessage ? sheet.model.profileMessage : ""
    }
}
