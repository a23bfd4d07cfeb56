import QtQuick
import Corvane.Design
import Corvane.Profiles

// Turns the folder sync of the library on or off, shows the last outcome
// and starts a sync, a forced pull or a forced push. The library goes to
// the folder sealed with the sync key, so the cloud client that keeps the
// folder in step sees nothing of the profiles.
//
// The model publishes cloudSync: { isEnabled, isSyncing, folder,
// lastSyncedAt, status: { kind, count, message }, syncKey,
// isChangingSyncKey, syncKeyMessage, syncKeyMessageIsError } with sync(),
// forcePull(), forcePush(), setEnabled(bool), chooseFolder(),
// loadSyncKey(), setSyncKey(text) and forgetSyncKey().
//
// The sync key is what each computer needs to open the folder: it is read
// only while the sheet shows sync on, hidden until the user shows it,
// copied from here and pasted into the sheet on the other computers, and
// dropped again when the sheet closes.
ProfileSheet {
    id: sheet
    readonly property var cloud: model && model.cloudSync ? model.cloudSync : ({})
    readonly property bool isEnabled: !!cloud.isEnabled
    readonly property bool isSyncing: !!cloud.isSyncing
    readonly property bool hasProfiles: !!(model && model.profiles && model.profiles.length > 0)
    readonly property string currentKey: cloud.syncKey ? String(cloud.syncKey) : ""
    readonly property bool isChangingKey: !!cloud.isChangingSyncKey
    // What the user typed or pasted into the key field; shown instead of
    // the current key until the key changes.
    property string keyDraft: ""
    property bool editsKey: false
    property bool showsKey: false
    // What copies the key; tests put a fake here.
    property var clipboard: ProfileClipboard

    objectName: "cloud-sync-sheet"
    symbol: "arrow.triangle.2.circlepath"
    tint: VeskPalette.blue
    title: tr("Cloud Profile Sync")
    subtitle: tr("End-to-end encrypted sync through a folder your cloud client keeps in step.")
    isSaving: isSyncing
    inertWhileSaving: false
    cancelTitle: tr("Done")
    showsPrimary: false

    function tr(key) {
        return VeskText.get(key)
    }
    function call(name) {
        const target = model && model.cloudSync
        if (target && typeof target[name] === "function")
            target[name]()
    }
    // The status line of an outcome, and whether it is a warning.
    function statusText(status) {
        if (!status || !status.kind)
            return ""
        const n = status.count || 0
        switch (status.kind) {
        case "merged": return VeskText.format("Merged and synced both ways through the folder (%lld profiles).", [n])
        case "pulledLatest": return VeskText.format("Synced the latest profiles from the folder (%lld profiles).", [n])
        case "uploaded": return VeskText.format("Encrypted and wrote this computer's profiles to the folder (%lld profiles).", [n])
        case "forcedPull": return VeskText.format("Pulled profiles from the folder (%lld profiles).", [n])
        case "forcedPush": return VeskText.format("Pushed profiles to the folder (%lld profiles).", [n])
        case "syncing": return tr("Syncing through the folder…")
        case "folderHasNoProfiles": return tr("The sync folder has no profiles yet. Turn on sync and upload on a computer that has them.")
        case "noLocalProfiles": return tr("There are no local profiles to upload.")
        case "decryptionFailed": return tr("Decryption failed. Make sure this computer uses the same sync key.")
        case "failure": return status.message || ""
        }
        return status.message || ""
    }
    function isWarning(status) {
        return !!status && (status.kind === "failure" || status.kind === "decryptionFailed")
    }
    // Done never asks: the sheet edits nothing that is not already applied.
    function requestCancel() {
        if (!isSyncing)
            dismissed()
    }
    function useKey() {
        const target = model && model.cloudSync
        if (target && typeof target.setSyncKey === "function")
            target.setSyncKey(keyDraft)
    }
    function copyKey() {
        return currentKey.length > 0 && !!clipboard && clipboard.setText(currentKey) !== false
    }
    onCurrentKeyChanged: editsKey = false
    onIsEnabledChanged: {
        if (isEnabled)
            call("loadSyncKey")
    }
    Component.onCompleted: {
        if (isEnabled)
            call("loadSyncKey")
    }
    Component.onDestruction: call("forgetSyncKey")

    Rectangle {
        width: parent.width
        height: switchColumn.implicitHeight + 32
        radius: 8
        color: VeskPalette.alpha(VeskPalette.secondaryLabel, 0.1)
        Column {
            id: switchColumn
            x: 16
            y: 16
            width: parent.width - 32
            spacing: 12
            VeskRowToggle {
                objectName: "cloud-sync-toggle"
                width: parent.width
                label: sheet.tr("Enable Cloud Sync")
                checked: sheet.isEnabled
                // A click flips `checked` and so cuts its binding: hand the
                // wish to the model and show its answer again.
                onToggled: {
                    const wanted = checked
                    checked = Qt.binding(() => sheet.isEnabled)
                    const target = sheet.model && sheet.model.cloudSync
                    if (target && typeof target.setEnabled === "function")
                        target.setEnabled(wanted)
                }
            }
            Text {
                width: parent.width
                text: sheet.tr("Profiles are sealed with the sync key (XChaCha20-Poly1305, key derived with Argon2id) before they reach the folder. Enter the same sync key on each computer.")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
                wrapMode: Text.Wrap
            }
        }
    }
    Column {
        visible: sheet.isEnabled
        width: parent.width
        spacing: 12
        Item {
            width: parent.width
            height: chooseFolder.height
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - chooseFolder.width - 12
                Text {
                    text: sheet.tr("Sync folder")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption)
                }
                Text {
                    objectName: "cloud-sync-folder"
                    width: parent.width
                    text: sheet.cloud.folder ? sheet.cloud.folder : sheet.tr("No folder chosen")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.callout, Font.Normal, true)
                    elide: Text.ElideMiddle
                }
            }
            SheetButton {
                id: chooseFolder
                objectName: "cloud-sync-choose-folder"
                anchors.right: parent.right
                text: sheet.tr("Choose Folder…")
                enabled: !sheet.isSyncing
                onClicked: sheet.call("chooseFolder")
            }
        }
        Column {
            objectName: "cloud-sync-key-section"
            width: parent.width
            spacing: 8
            Text {
                text: sheet.tr("Sync key")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
            }
            SheetTextField {
                id: keyField
                objectName: "cloud-sync-key-field"
                width: parent.width
                secret: !sheet.showsKey
                monospaced: true
                invalid: sheet.editsKey && !!sheet.cloud.syncKeyMessageIsError
                placeholderText: sheet.tr("Sync key")
                enabled: !sheet.isSyncing && !sheet.isChangingKey
                text: sheet.editsKey ? sheet.keyDraft : sheet.currentKey
                onTextEdited: {
                    sheet.keyDraft = text
                    sheet.editsKey = true
                }
            }
            Item {
                width: parent.width
                height: useKeyButton.height
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 16
                    SheetButton {
                        objectName: "cloud-sync-key-show"
                        small: true
                        text: sheet.tr(sheet.showsKey ? "Hide" : "Show")
                        onClicked: sheet.showsKey = !sheet.showsKey
                    }
                    VeskCopyButton {
                        objectName: "cloud-sync-key-copy"
                        anchors.verticalCenter: parent.verticalCenter
                        title: sheet.tr("Copy Key")
                        enabled: sheet.currentKey.length > 0
                        opacity: enabled ? 1 : 0.45
                        copy: sheet.copyKey
                    }
                }
                SheetButton {
                    id: useKeyButton
                    objectName: "cloud-sync-key-use"
                    anchors.right: parent.right
                    small: true
                    text: sheet.tr("Use This Key")
                    isWorking: sheet.isChangingKey
                    enabled: sheet.editsKey && sheet.keyDraft.trim().length > 0 && !sheet.isSyncing && !sheet.isChangingKey
                    onClicked: sheet.useKey()
                }
            }
            MessageLine {
                objectName: "cloud-sync-key-message"
                visible: text.length > 0
                width: parent.width
                text: sheet.cloud.syncKeyMessage ? String(sheet.cloud.syncKeyMessage) : ""
                isError: !!sheet.cloud.syncKeyMessageIsError
            }
            Text {
                width: parent.width
                text: sheet.tr("Use the same key on every computer: copy it here, or paste the key of the computer that synced first and choose Use This Key. Anyone with the key and the folder can read the profiles.")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
                wrapMode: Text.Wrap
            }
        }
        MessageLine {
            objectName: "cloud-sync-progress"
            visible: sheet.isSyncing || !sheet.cloud.lastSyncedAt
            width: parent.width
            kind: "note"
            symbol: sheet.isSyncing ? "arrow.triangle.2.circlepath" : "questionmark.circle"
            text: sheet.tr(sheet.isSyncing ? "Syncing profiles…" : "Enabled · no completed sync yet")
        }
        Text {
            width: parent.width
            text: sheet.tr("Automatic sync merges profiles; review the result before using Force Pull or Force Push.")
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption)
            wrapMode: Text.Wrap
        }
        Rectangle {
            width: parent.width
            height: statusColumn.implicitHeight + 32
            radius: 8
            color: VeskPalette.alpha(VeskPalette.secondaryLabel, 0.1)
            Column {
                id: statusColumn
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 10
                MessageLine {
                    objectName: "cloud-sync-status"
                    visible: text.length > 0
                    width: parent.width
                    kind: sheet.isWarning(sheet.cloud.status) ? "result" : "note"
                    isError: sheet.isWarning(sheet.cloud.status)
                    symbol: sheet.isWarning(sheet.cloud.status) ? "exclamationmark.triangle.fill" : "questionmark.circle"
                    text: sheet.statusText(sheet.cloud.status)
                }
                Text {
                    objectName: "cloud-sync-last-synced"
                    visible: !!sheet.cloud.lastSyncedAt
                    text: sheet.tr("Last Synced:") + " " + ProfileFormat.shortDateTime(sheet.cloud.lastSyncedAt || "")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption)
                }
                Rectangle { width: parent.width; height: 1; color: VeskPalette.separator }
                Row {
                    spacing: 12
                    SheetButton {
                        objectName: "cloud-sync-now-button"
                        role: "prominent"
                        text: sheet.tr("Sync Now")
                        systemImage: "arrow.triangle.2.circlepath"
                        isWorking: sheet.isSyncing
                        enabled: !sheet.isSyncing && !!sheet.cloud.folder
                        onClicked: sheet.call("sync")
                    }
                    SheetButton {
                        objectName: "cloud-force-pull-button"
                        text: sheet.tr("Force Pull")
                        systemImage: "arrow.down.circle"
                        enabled: !sheet.isSyncing && !!sheet.cloud.folder
                        onClicked: sheet.call("forcePull")
                    }
                    SheetButton {
                        objectName: "cloud-force-push-button"
                        text: sheet.tr("Force Push")
                        systemImage: "arrow.up.circle"
                        enabled: !sheet.isSyncing && sheet.hasProfiles && !!sheet.cloud.folder
                        onClicked: sheet.call("forcePush")
                    }
                }
            }
        }
    }
}
