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
            spacing: 8
            Text {
                text: WindowText.get("Live traffic")
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.headline, Font.DemiBold)
                width: parent.width - historyNote.width - statisticsButton.width - 16
                Accessible.role: Accessible.Heading
            }
            Text {
                id: historyNote
                text: WindowText.get("Last 30 seconds")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
                anchors.baseline: parent.children[0].baseline
            }
            // The recorded traffic, connected or not.
            VeskPressableButton {
                id: statisticsButton
                objectName: "overview-traffic-statistics"
                text: WindowText.get("Statistics…")
                Accessible.name: text
                anchors.baseline: parent.children[0].baseline
                onClicked: statisticsSheet.open()
                contentItem: Text {
                    text: statisticsButton.text
                    color: statisticsButton.hovered ? Qt.darker(VeskPalette.accent, 1.2) : VeskPalette.accent
                    font: VeskType.font(VeskType.caption)
                }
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
        LiveTrafficHistoryGraph {
            visible: card.isConnected
            width: parent.width - 36
            model: card.model
            isRealtime: !!(card.model && card.model.isRealtimeTelemetryPreferred)
            isBackground: !!(card.model && card.model.isBackgroundTelemetryPreferred)
        }
        Item {
            objectName: "overview-traffic-placeholder"
            visible: !card.isConnected
            width: parent.width - 36
            height: Math.max(96, placeholderText.implicitHeight + 24)
            // A dashed frame, 4 on and 4 off.
            Canvas {
                id: frame
                anchors.fill: parent
                readonly property color stroke: VeskPalette.separator
                onStrokeChanged: requestPaint()
                onWidthChanged: requestPaint()
                onHeightChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    ctx.strokeStyle = stroke
                    ctx.lineWidth = 1
                    ctx.setLineDash([4, 4])
                    const r = 10, w = width - 1, h = height - 1
                    ctx.beginPath()
                    ctx.roundedRect(0.5, 0.5, w, h, r, r)
                    ctx.stroke()
                }
            }
            Text {
                id: placeholderText
                anchors.centerIn: parent
                width: parent.width - 24
                horizontalAlignment: Text.AlignHCenter
                text: WindowText.get("Once connected, live download and upload curves appear here.")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.subheadline)
                wrapMode: Text.Wrap
            }
        }
    }

    WindowSheet {
        id: statisticsSheet
        objectName: "traffic-statistics-sheet"
        minimumWidth: 560
        content: TrafficStatisticsSheet {
            model: card.model
            onDone: statisticsSheet.close()
        }
    }
}
