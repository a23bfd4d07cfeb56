import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Window

// The live traffic card: download and upload rates, the active
// connection count and the history graph of the last samples.
Item {
    id: card
    objectName: "overview-traffic"
    property var model
    readonly property bool isConnected: !!(model && model.state === "connected")
    readonly property var downloadSamples: model && model.downloadSamples ? model.downloadSamples : []
    readonly property var uploadSamples: model && model.uploadSamples ? model.uploadSamples : []

    implicitHeight: column.implicitHeight
    height: implicitHeight

    Rectangle { anchors.fill: parent; radius: 18; color: VeskPalette.panelFill }

    component Metric: Column {
        property string title
        property string value
        property string symbol
        property color tint
        spacing: 2
        Row {
            spacing: 5
            VeskSymbol { name: parent.parent.symbol; color: parent.parent.tint; size: 13; width: 13; height: 13 }
            Text {
                text: parent.parent.title
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption, Font.DemiBold)
            }
        }
        Text {
            objectName: parent.objectName + "-value"
            text: parent.value
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.title3, Font.DemiBold, true)
        }
    }

    Column {
        id: column
        width: parent.width
        padding: 18
        spacing: 12
        Row {
            width: parent.width - 36
            Text {
                text: WindowText.get("Live traffic")
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.headline, Font.DemiBold)
                width: parent.width - historyNote.width
            }
            Text {
                id: historyNote
                text: WindowText.get("Last 30 seconds")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
            }
        }
        Row {
            spacing: 36
            Metric {
                objectName: "overview-traffic-download"
                title: WindowText.get("Download")
                symbol: "arrow.down.circle"
                tint: VeskPalette.blue
                value: card.isConnected ? ByteFormat.rate(card.model.downloadRate || 0) : "—"
            }
            Metric {
                objectName: "overview-traffic-upload"
                title: WindowText.get("Upload")
                symbol: "arrow.up.circle"
                tint: VeskPalette.green
                value: card.isConnected ? ByteFormat.rate(card.model.uploadRate || 0) : "—"
            }
            Metric {
                objectName: "overview-traffic-connections"
                title: WindowText.get("Active connections")
                symbol: "arrow.left.arrow.right"
                tint: VeskPalette.purple
                value: card.isConnected ? String(card.model.connectionCount || 0) : "—"
            }
        }
        VeskTrafficMiniGraph {
            objectName: "overview-traffic-graph"
            visible: card.isConnected
            width: parent.width - 36
            graphHeight: 64
            downloadSamples: card.downloadSamples
            uploadSamples: card.uploadSamples
        }
        Text {
            visible: !card.isConnected
            width: parent.width - 36
            text: WindowText.get("Once connected, live download and upload curves appear here.")
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.subheadline)
            wrapMode: Text.Wrap
        }
    }
}
