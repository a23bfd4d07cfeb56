import QtQuick
import Corvane.Design
import Corvane.DesignCore

// One checklist row: symbol, title, detail (red when it is an error) and
// its accessory: "none", "waiting", "granted", "unavailable",
// "restartNeeded", or a button ("action", "retry") that emits `triggered`.
Item {
    id: row
    property string symbol
    property string title
    property string detail
    property bool detailIsError: false
    property string accessory: "none"
    property string actionTitle
    property string actionIdentifier
    // The row's identity within its card: its accessibility identifier is
    // "onboarding-row-" and this, a granted mark's that and "-granted".
    property string rowID
    signal triggered()

    width: parent ? parent.width - 12 : 0
    x: 6
    implicitHeight: Math.max(54, labels.implicitHeight + 22)
    height: implicitHeight

    // The row as one container whose parts stay accessible on their own.
    Item {
        objectName: row.rowID.length > 0 ? "onboarding-row-" + row.rowID : ""
        anchors.fill: parent
        Accessible.role: Accessible.Grouping
        Accessible.name: row.title

        VeskIconTile {
            id: tile
            x: 10
            symbol: row.symbol
            color: VeskPalette.accent
            size: 30
            anchors.verticalCenter: parent.verticalCenter
        }
        Column {
            id: labels
            anchors.left: tile.right
            anchors.leftMargin: 12
            anchors.right: accessoryBox.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                width: parent.width
                text: row.title
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.body, Font.DemiBold)
                wrapMode: Text.Wrap
            }
            Text {
                objectName: row.objectName + "-detail"
                width: parent.width
                text: row.detail
                color: row.detailIsError ? VeskPalette.readable(VeskPalette.red) : VeskPalette.secondaryText
                font: VeskType.font(VeskType.subheadline)
                wrapMode: Text.Wrap
            }
        }
        Item {
            id: accessoryBox
            anchors.right: parent.right
            anchors.rightMargin: 10
            anchors.verticalCenter: parent.verticalCenter
            width: row.accessory === "none" ? 0 : Math.max(22, accessoryButton.visible ? accessoryButton.implicitWidth : 22)
            height: 28
            VeskSpinner {
                objectName: row.objectName + "-waiting"
                visible: row.accessory === "waiting"
                anchors.centerIn: parent
                size: 16
                Accessible.role: Accessible.Indicator
                Accessible.name: WindowText.get("Waiting for you")
            }
            Item {
                objectName: row.accessory === "granted" && row.rowID.length > 0 ? "onboarding-row-" + row.rowID + "-granted" : ""
                anchors.fill: parent
                Accessible.role: Accessible.Indicator
                Accessible.name: row.accessory === "granted" ? WindowText.get("Ready") : ""
            }
            VeskStatusSymbol {
                objectName: row.objectName + "-status"
                visible: row.accessory === "granted" || row.accessory === "unavailable" || row.accessory === "restartNeeded"
                Accessible.role: Accessible.Indicator
                Accessible.name: WindowText.get(row.accessory === "granted" ? "Ready"
                                                : row.accessory === "unavailable" ? "Unavailable" : "Restart needed")
                anchors.centerIn: parent
                symbol: row.accessory === "granted" ? "checkmark" : row.accessory === "unavailable" ? "xmark.circle.fill"
                        : "arrow.triangle.2.circlepath"
                color: row.accessory === "granted" ? VeskPalette.green : row.accessory === "unavailable" ? VeskPalette.red
                       : VeskPalette.orange
                size: 18
            }
            WindowButton {
                id: accessoryButton
                objectName: row.actionIdentifier.length > 0 ? row.actionIdentifier : row.objectName + "-action"
                visible: row.accessory === "action" || row.accessory === "retry"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: row.actionTitle
                onClicked: row.triggered()
            }
        }
    }
}
