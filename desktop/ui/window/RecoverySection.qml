import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Window

// What a failed connection offers: why it failed, and the steps that
// help: setting the permissions up again when the saved configuration is
// at fault, reviewing the profiles when the plan asks for it.
Column {
    id: recovery
    objectName: "connection-recovery-card"
    property var model
    // The plan's codes: the reason 0-4 (4: the failure's own text already
    // names the cause and its step, so no line is added); actions 0 (no button here),
    // 1 review profiles, 2 none.
    readonly property int reason: model && model.recoveryReason !== undefined ? model.recoveryReason : 3
    readonly property int primary: model && model.recoveryPrimaryAction !== undefined ? model.recoveryPrimaryAction : 2
    readonly property int secondary: model && model.recoverySecondaryAction !== undefined ? model.recoverySecondaryAction : 2
    spacing: 12

    Text {
        objectName: "connection-recovery-reason"
        visible: recovery.reason !== 4
        width: parent.width
        text: WindowText.get(recovery.reason === 0 ? "Import or select a validated profile before connecting."
                             : recovery.reason === 1 ? "The saved network extension configuration needs to be checked and prepared again."
                             : recovery.reason === 2 ? "The network extension stopped before it could report ready. Retry once, then review the active profile."
                             : "Corvane could not confirm a healthy connection. Retry once, then review the active profile.")
        color: VeskPalette.secondaryText
        font: VeskType.font(VeskType.subheadline)
        wrapMode: Text.Wrap
    }
    Row {
        spacing: 12
        WindowButton {
            objectName: "recovery-networkSetup"
            visible: recovery.reason === 1
            prominent: true
            text: WindowText.get("Set Up Permissions Again")
            onClicked: networkSetupSheet.open()
        }
        WindowButton {
            objectName: "recovery-reviewProfiles"
            visible: recovery.primary === 1 || recovery.secondary === 1
            prominent: recovery.primary === 1
            text: WindowText.get("Review Profiles")
            onClicked: WindowNavigation.requestSection("profiles")
        }
    }

    // The permission flow again, outside the first run; closing it closes
    // the sheet.
    WindowSheet {
        id: networkSetupSheet
        objectName: "recovery-network-setup-sheet"
        content: NetworkSetupView {
            model: recovery.model
            isOnboarding: false
            // (Set here: in a declaration a name beginning with "on" is a handler.)
            Component.onCompleted: onClose = () => networkSetupSheet.close()
        }
    }
}
