import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Proxies

// Says that a failover group runs on a backup because its preferred node
// stopped answering, with the time of the switch when the newest switch
// led there for that reason.
Rectangle {
    id: banner
    objectName: "proxy-failover-backup-banner"
    property string preferred
    property string backup
    property var since  // unix ms, or undefined

    readonly property string message: {
        void VeskEnvironment.languageRevision
        if (since === undefined || since === null)
            return VeskText.format(
                "%1$@ is not answering, so %2$@ is in use. Traffic returns to %1$@ once it answers again.",
                [preferred, backup])
        return VeskText.format(
            "%1$@ stopped answering, so %2$@ took over at %3$@. Traffic returns to %1$@ once it answers again.",
            [preferred, backup, ProxyPageTexts.timeText(since, false)])
    }

    implicitHeight: row.implicitHeight + 16
    radius: 6
    antialiasing: true
    color: VeskPalette.alpha(VeskPalette.orange, 0.12)
    Accessible.name: message

    Row {
        id: row
        x: 10
        y: 8
        width: parent.width - 20
        spacing: 8
        VeskSymbol {
            name: "exclamationmark.triangle.fill"
            color: VeskPalette.orange
            size: 14
            width: 14
            height: 14
        }
        Text {
            objectName: "proxy-failover-backup-message"
            width: parent.width - 22
            text: banner.message
            wrapMode: Text.Wrap
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.callout)
        }
    }
}
