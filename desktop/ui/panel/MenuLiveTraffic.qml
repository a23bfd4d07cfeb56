import QtQuick
import Corvane.Design
import Corvane.Panel
import Corvane.DesignCore

// Live traffic while connected: download, upload and open connections
// over a graph of the last 30 seconds. While the panel is hidden the
// values and the graph stand still at their last state.
Item {
    id: block
    property var model
    property bool isLive: false
    readonly property real downloadRate: model && model.downloadRate ? model.downloadRate : 0
    readonly property real uploadRate: model && model.uploadRate ? model.uploadRate : 0
    readonly property int connectionCount: model && model.connectionCount ? model.connectionCount : 0

    objectName: "menu-live-traffic"
    width: parent ? parent.width : 348
    implicitHeight: column.implicitHeight + 24
    height: implicitHeight

    component Metric: Column {
        property string title
        property color dot: "transparent"
        property bool hasDot: false
        property string value
        width: (block.width - 24 - 24) / 3
        spacing: 4
        Accessible.role: Accessible.StaticText
        Accessible.name: VeskText.get(title) + " " + value
        Row {
            spacing: 6
            Rectangle {
                visible: hasDot
                width: 6
                height: 6
                radius: 3
                color: dot
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: VeskText.get(title)
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption2)
            }
        }
        Text {
            objectName: "menu-traffic-value"
            text: value
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.caption, Font.DemiBold)
        }
    }

    VeskGlassSurface { anchors.fill: parent; radius: 14 }
    Column {
        id: column
        x: 12
        y: 12
        width: block.width - 24
        spacing: 8
        Row {
            spacing: 12
            Metric {
                objectName: "menu-traffic-download"
                title: "Download"
                hasDot: true
                dot: VeskPalette.cyan
                value: PanelLogic.rateText(block.downloadRate)
            }
            Metric {
                objectName: "menu-traffic-upload"
                title: "Upload"
                hasDot: true
                dot: VeskPalette.purple
                value: PanelLogic.rateText(block.uploadRate)
            }
            Metric {
                objectName: "menu-traffic-connections"
                title: "Connections"
                value: PanelLogic.countText(block.connectionCount)
            }
        }
        VeskTrafficMiniGraph {
            objectName: "menu-traffic-graph"
            width: parent.width
            graphHeight: 36
            downloadSamples: block.model && block.model.downloadSamples ? block.model.downloadSamples : []
            uploadSamples: block.model && block.model.uploadSamples ? block.model.uploadSamples : []
        }
    }
}
