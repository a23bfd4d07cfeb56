import QtQuick
import Corvane.Design

// "Preferred" (accent) or "Backup in use" (orange) beside a failover
// group's member.
Rectangle {
    id: chip
    property string badge  // "preferred" or "backupInUse"
    readonly property color tint: badge === "preferred" ? VeskPalette.accent : VeskPalette.orange
    objectName: badge === "preferred" ? "proxy-node-badge-preferred" : "proxy-node-badge-backup"
    width: label.implicitWidth + 8
    height: label.implicitHeight + 4
    radius: 4
    color: VeskPalette.alpha(tint, 0.12)
    Text {
        id: label
        anchors.centerIn: parent
        text: { void VeskEnvironment.languageRevision
                return VeskText.get(chip.badge === "preferred" ? "Preferred" : "Backup in use") }
        color: VeskPalette.readable(chip.tint)
        font: VeskType.font(VeskType.caption, Font.DemiBold)
    }
}
