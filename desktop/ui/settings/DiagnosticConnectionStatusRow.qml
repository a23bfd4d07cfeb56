import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Window

// The tunnel's state in one line (beacon, status word, what it means)
// with the way to the live connections; the button works in every state.
Item {
    id: row
    // The model's raw state name and its two status texts.
    property string state
    property string title
    property string detail
    property int titleSize: VeskType.body

    // Posts the request for the connections page first, then brings the
    // main window forward.
    function showConnections() {
        WindowNavigation.requestSection("connections")
        if (typeof shell !== "undefined" && shell && typeof shell.showMainWindow === "function")
            shell.showMainWindow()
    }

    objectName: "diagnostics-connection-row"
    implicitHeight: Math.max(24, statusTitle.implicitHeight)
    VeskStatusBeacon {
        id: beacon
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        size: 6
        isConnected: row.state === "connected"
        isConnecting: row.state === "connecting"
        isFailed: row.state === "failed"
    }
    Text {
        id: statusTitle
        objectName: "diagnostics-connection-title"
        anchors.left: beacon.right
        anchors.leftMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        text: row.title
        color: VeskPalette.primaryText
        font: VeskType.font(row.titleSize, Font.Medium)
    }
    Text {
        objectName: "diagnostics-connection-detail"
        anchors.left: statusTitle.right
        anchors.leftMargin: 8
        anchors.right: viewConnections.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        elide: Text.ElideRight
        maximumLineCount: 1
        text: row.detail
        color: VeskPalette.secondaryText
        font: VeskType.font(row.titleSize === VeskType.body ? VeskType.body : VeskType.callout)
    }
    VeskPressableButton {
        id: viewConnections
        objectName: "diagnostics-view-connections"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        Accessible.name: linkText.text
        onClicked: row.showConnections()
        contentItem: Row {
            spacing: 4
            Text {
                id: linkText
                anchors.verticalCenter: parent.verticalCenter
                text: VeskText.get("View connections")
                color: VeskPalette.readable(VeskPalette.accent)
                font: VeskType.font(VeskType.callout)
            }
            VeskSymbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "chevron.right"
                size: 10
                width: 10
                height: 10
                color: VeskPalette.readable(VeskPalette.accent)
            }
        }
    }
}
