import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Connections

// The strip between the page header and the list: while connected how
// long the session has lasted, the live rates and the outlet in use;
// otherwise the status, the normal-path note, dashes for the rates and the
// next step. It reads the model's live values only, so its rates keep
// moving while the list below is paused.
Rectangle {
    id: bar
    objectName: "connections-session-bar"
    property var model
    readonly property string connectionState: model && model.state ? model.state : "disconnected"
    readonly property bool connected: connectionState === "connected"
    readonly property string elapsed: model ? ConnectionTexts.sessionElapsed(connected, model.connectedSince || 0,
                                                                             model.nowUnixMs || 0) : ""
    readonly property string activeMember: connected && model && model.activeOutletName ? model.activeOutletName : ""
    readonly property string downloadRateText: ConnectionTexts.rateText(connected, model ? model.downloadRate || 0 : 0)
    readonly property string uploadRateText: ConnectionTexts.rateText(connected, model ? model.uploadRate || 0 : 0)

    signal primaryAction()

    implicitHeight: Math.max(44, row.implicitHeight + 8)
    radius: 14
    antialiasing: true
    color: VeskPalette.quaternaryFill

    component Separator: Rectangle {
        width: 1
        height: 18
        color: VeskPalette.separator
        anchors.verticalCenter: parent.verticalCenter
    }
    component RateItem: Row {
        property string symbol
        property color tint
        property alias text: rateText.text
        property alias textObjectName: rateText.objectName
        spacing: 4
        anchors.verticalCenter: parent.verticalCenter
        VeskSymbol {
            name: parent.symbol
            color: parent.tint
            size: 11
            width: 11
            height: 11
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: rateText
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.body, Font.Normal, true)
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    Row {
        id: row
        x: 16
        width: parent.width - 32
        height: parent.height
        spacing: 16

        Row {
            objectName: "connections-session-status"
            visible: !bar.connected
            spacing: 8
            anchors.verticalCenter: parent.verticalCenter
            VeskStatusBeacon {
                size: 7
                isConnecting: bar.connectionState === "connecting"
                isFailed: bar.connectionState === "failed"
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "connections-session-status-title"
                text: bar.model && bar.model.statusBadgeTitle ? bar.model.statusBadgeTitle : ""
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.body, Font.DemiBold)
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Text {
            id: normalPathNote
            objectName: "connections-normal-path-note"
            visible: !bar.connected
            // The one slot that gives way: in a narrow window (or a longer
            // translation) the note elides so the action stays on the bar.
            width: Math.max(0, Math.min(implicitWidth, row.width - row.fixedWidth - 12))
            text: VeskText.get("Traffic is using the normal network path")
            elide: Text.ElideRight
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption)
            anchors.verticalCenter: parent.verticalCenter
        }
        Row {
            visible: bar.elapsed.length > 0
            spacing: 16
            anchors.verticalCenter: parent.verticalCenter
            Row {
                spacing: 5
                anchors.verticalCenter: parent.verticalCenter
                Accessible.name: VeskText.get("Elapsed")
                VeskSymbol {
                    name: "clock"
                    color: VeskPalette.secondaryText
                    size: 13
                    width: 13
                    height: 13
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "connections-elapsed"
                    text: bar.elapsed
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.body, Font.Normal, true)
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Separator {}
        }
        RateItem {
            objectName: "connections-download-title"
            symbol: "arrow.down"
            tint: VeskPalette.cyan
            text: bar.downloadRateText
            textObjectName: "connections-download-rate"
        }
        RateItem {
            objectName: "connections-upload-title"
            symbol: "arrow.up"
            tint: VeskPalette.purple
            text: bar.uploadRateText
            textObjectName: "connections-upload-rate"
        }
        Item {
            // The flexible space: what the other slots leave, at least 12.
            width: Math.max(12, row.width - row.fixedWidth - (normalPathNote.visible ? normalPathNote.width : 0))
            height: 1
        }
        Row {
            visible: bar.activeMember.length > 0
            spacing: 16
            anchors.verticalCenter: parent.verticalCenter
            Separator {}
            Column {
                spacing: 2
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    text: VeskText.get("Outlet")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.caption2, Font.Bold)
                }
                Text {
                    objectName: "connections-outlet-name"
                    text: bar.activeMember
                    width: Math.min(implicitWidth, 220)
                    elide: Text.ElideRight
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.body, Font.Medium)
                }
            }
        }
        VeskBorderedButton {
            objectName: "connections-primary-action"
            visible: !bar.connected
            prominent: true
            controlSize: 1
            text: bar.model && bar.model.primaryActionTitle ? bar.model.primaryActionTitle : ""
            enabled: !bar.model || bar.model.canToggleConnection !== false
            anchors.verticalCenter: parent.verticalCenter
            onClicked: bar.primaryAction()
        }

        // The slots' widths without the flexible space and the note (whose
        // width follows from this), with the gaps of all of them.
        readonly property real fixedWidth: {
            let total = 0
            let shown = 0
            for (let i = 0; i < children.length; ++i) {
                const child = children[i]
                if (!child.visible || child.height === 1) continue
                ++shown
                if (child === normalPathNote) continue
                total += child.implicitWidth > 0 ? child.implicitWidth : child.width
            }
            return total + spacing * shown
        }
    }
}
