import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The live connectivity diagnostics card: a header with the run control,
// the tunnel's state with the way to the connections, and, once a run has
// started, the four stages and the last verdict. It follows the engine
// and the model as they publish; it keeps nothing of its own.
Column {
    id: card
    property var diagnostics: ({})
    // The model's raw state name and its two status texts.
    property string state
    property string statusTitle
    property string statusDetail

    readonly property bool running: diagnostics.isRunning === true
    readonly property bool hasReport: diagnostics.hasReport === true

    function startDiagnostics() {
        if (diagnostics && typeof diagnostics.startDiagnostics === "function")
            diagnostics.startDiagnostics()
    }

    objectName: "live-diagnostics-card"
    spacing: 16

    Item {
        id: header
        objectName: "live-diagnostics-header"
        width: card.width
        implicitHeight: Math.max(tile.height, headerTexts.implicitHeight, runControl.implicitHeight)
        height: implicitHeight
        VeskIconTile {
            id: tile
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            symbol: "stethoscope"
            color: VeskPalette.indigo
            size: 34
        }
        Column {
            id: headerTexts
            anchors.left: tile.right
            anchors.leftMargin: 12
            anchors.right: runControl.left
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                objectName: "live-diagnostics-title"
                width: parent.width
                wrapMode: Text.Wrap
                text: VeskText.get("Live Connectivity Diagnostics")
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.headline, Font.DemiBold)
            }
            Text {
                objectName: "live-diagnostics-subtitle"
                width: parent.width
                wrapMode: Text.Wrap
                text: VeskText.get("Real-time inspection of tunnel adapter, Fake-IP DNS, and outbound TLS path.")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
            }
        }
        Item {
            id: runControl
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: card.running ? diagnosing.implicitWidth + 16 : runButton.implicitWidth
            implicitHeight: Math.max(diagnosing.implicitHeight, runButton.implicitHeight)
            width: implicitWidth
            height: implicitHeight
            Row {
                id: diagnosing
                objectName: "live-diagnostics-diagnosing"
                visible: card.running
                x: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                VeskSpinner {
                    anchors.verticalCenter: parent.verticalCenter
                    size: 14
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: VeskText.get("Diagnosing...")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.subheadline)
                }
            }
            VeskBorderedButton {
                id: runButton
                objectName: card.hasReport ? "rerun-diagnostics" : "run-diagnostics"
                visible: !card.running
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                controlSize: 1
                prominent: !card.hasReport
                symbol: card.hasReport ? "arrow.clockwise" : "play.fill"
                text: VeskText.get(card.hasReport ? "Re-run Diagnostics" : "Run Diagnostics")
                onClicked: card.startDiagnostics()
            }
        }
    }
    DiagnosticConnectionStatusRow {
        width: card.width
        state: card.state
        title: card.statusTitle
        detail: card.statusDetail
        titleSize: VeskType.callout
    }
    // Shown once a run has started: the stages, and the verdict with the
    // first report (a re-run keeps the previous one until it ends).
    Column {
        objectName: "live-diagnostics-results"
        visible: card.running || card.hasReport
        width: card.width
        spacing: 16
        Rectangle {
            width: parent.width
            height: 1
            color: VeskPalette.separator
        }
        DiagnosticStageList {
            width: parent.width
            rows: card.diagnostics.stageRows || []
        }
        DiagnosticResultsView {
            visible: card.hasReport
            width: parent.width
            diagnostics: card.diagnostics
        }
    }
}
