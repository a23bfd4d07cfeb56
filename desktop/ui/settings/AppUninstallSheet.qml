import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// The uninstall sheet: what goes, whether the profiles and settings go
// too, and once the run has ended what happened: Corvane removed (Done
// closes it) or kept because a network component stayed (Close).
Item {
    id: sheet
    property var uninstaller: ({})
    readonly property bool running: uninstaller.isRunning === true
    readonly property bool hasReport: uninstaller.hasReport === true
    readonly property bool kept: uninstaller.networkRemovalFailed === true

    function act(name, args) {
        if (uninstaller && typeof uninstaller[name] === "function")
            uninstaller[name].apply(uninstaller, args || [])
    }

    objectName: "uninstall-sheet"
    implicitWidth: 520
    implicitHeight: content.implicitHeight + 52
    focus: true
    Keys.onEscapePressed: event => {
        if (!sheet.running && !sheet.hasReport)
            sheet.act("cancelUninstall")
        event.accepted = true
    }
    Keys.onReturnPressed: event => {
        if (sheet.hasReport)
            sheet.act("finishUninstall")
        event.accepted = true
    }

    Column {
        id: content
        x: 26
        y: 26
        width: sheet.width - 52
        spacing: 16
        VeskSheetHeader {
            width: parent.width
            symbol: "trash"
            title: VeskText.get("Uninstall Corvane")
            subtitle: VeskText.get("Disconnects, removes network extensions and configurations, and cleans up all data on this Mac.")
            tint: VeskPalette.red
        }
        SettingsToggleRow {
            objectName: "uninstall-delete-data-toggle"
            visible: !sheet.hasReport
            width: parent.width
            enabled: !sheet.running
            label: VeskText.get("Also delete profiles, rules and settings on this Mac")
            value: sheet.uninstaller.deletesUserData === true
            write: v => sheet.act("setDeletesUserData", [v])
        }
        Text {
            objectName: "uninstall-note"
            visible: !sheet.hasReport
            width: parent.width
            wrapMode: Text.Wrap
            text: VeskText.get("macOS may ask for an administrator password to remove the extensions. Profiles synced through iCloud stay in iCloud.")
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.callout)
        }
        VeskInlineMessage {
            objectName: "uninstall-quitting"
            visible: sheet.running && sheet.uninstaller.quitsWhenFinished === true
            width: parent.width
            kind: "warning"
            text: VeskText.get("Corvane quits as soon as the uninstall has finished.")
        }
        Column {
            objectName: "uninstall-result"
            visible: sheet.hasReport
            width: parent.width
            spacing: 8
            VeskInlineMessage {
                objectName: "uninstall-kept"
                visible: sheet.kept
                width: parent.width
                kind: "warning"
                text: VeskText.get("Some network components could not be removed, so Corvane was kept. Uninstall again; if it keeps failing, restart your Mac and retry.")
            }
            Item {
                visible: !sheet.kept
                width: parent.width
                implicitHeight: summary.implicitHeight
                height: implicitHeight
                VeskSymbol {
                    y: 1
                    width: 16
                    height: 16
                    size: 16
                    name: "checkmark.circle.fill"
                    color: VeskPalette.readable(VeskPalette.green)
                }
                Text {
                    id: summary
                    objectName: "uninstall-summary"
                    x: 24
                    width: parent.width - x
                    wrapMode: Text.Wrap
                    text: sheet.uninstaller.summaryText || ""
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.callout)
                }
            }
            Repeater {
                model: sheet.uninstaller.failureRows || []
                Text {
                    required property string modelData
                    objectName: "uninstall-failure"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: modelData
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.callout)
                }
            }
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            VeskBorderedButton {
                objectName: "uninstall-cancel"
                visible: !sheet.hasReport
                enabled: !sheet.running
                text: VeskText.get("Cancel")
                onClicked: sheet.act("cancelUninstall")
            }
            VeskBorderedButton {
                id: confirm
                objectName: "uninstall-confirm"
                visible: !sheet.hasReport
                enabled: !sheet.running
                prominent: true
                tint: VeskPalette.red
                text: VeskText.get("Uninstall")
                onClicked: sheet.act("startUninstall")
                contentItem: VeskProgressButtonLabel {
                    title: confirm.text
                    isWorking: sheet.running
                    color: "white"
                    pixelSize: VeskType.callout
                }
            }
            VeskBorderedButton {
                objectName: "uninstall-finish"
                visible: sheet.hasReport
                prominent: true
                text: sheet.uninstaller.finishTitle || VeskText.get("Done")
                onClicked: sheet.act("finishUninstall")
            }
        }
    }
}
