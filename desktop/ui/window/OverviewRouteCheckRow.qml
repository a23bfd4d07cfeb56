import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Window

// The route check: until connected only when it becomes available; while
// connected what the check after the connect found (its explanation as
// the label's tooltip) and the button into the connectivity diagnostics.
OverviewRow {
    id: row
    objectName: "overview-route-quality"
    property var model
    readonly property bool isConnected: !!(model && model.state === "connected")
    readonly property string quality: isConnected && model.connectionQuality ? model.connectionQuality : "unchecked"
    readonly property var shown: quality === "checking"
        ? ["Checking route quality", "gauge.with.dots.needle.bottom.50percent", VeskPalette.accent,
           "The tunnel is connected. Corvane is checking the selected route in the background."]
        : quality === "verified"
        ? ["Route verified", "checkmark.circle.fill", VeskPalette.green,
           "The selected route answered the latency and data-plane checks."]
        : quality === "incomplete"
        ? ["Route check incomplete", "exclamationmark.triangle.fill", VeskPalette.orange,
           "Still connected. The route did not complete its checks within the time limit; target availability is not confirmed."]
        : ["Not checked yet", "questionmark.circle", VeskPalette.secondaryLabel,
           "Traffic is already routed. Use Diagnose to check the selected exit."]

    symbol: "checkmark.seal.fill"
    tint: VeskPalette.green
    title: WindowText.get("Route check")

    Text {
        objectName: "overview-route-check-unavailable"
        visible: !row.isConnected
        text: WindowText.get("Available once connected")
        color: VeskPalette.secondaryText
        font: VeskType.font(VeskType.subheadline)
        anchors.verticalCenter: parent.verticalCenter
    }
    Row {
        id: qualityLabel
        objectName: "overview-route-quality-label"
        visible: row.isConnected
        spacing: 5
        anchors.verticalCenter: parent.verticalCenter
        readonly property string text: WindowText.get(row.shown[0])
        T.ToolTip.text: WindowText.get(row.shown[3])
        VeskSymbol {
            id: qualitySymbol
            objectName: "overview-route-quality-symbol"
            name: row.shown[1]
            color: row.shown[2]
            size: 14
            width: 14
            height: 14
            anchors.verticalCenter: parent.verticalCenter
            // The check under way pulses.
            SequentialAnimation on opacity {
                running: row.quality === "checking" && !VeskEnvironment.reduceMotion
                loops: Animation.Infinite
                onRunningChanged: if (!running) qualitySymbol.opacity = 1
                NumberAnimation { to: 0.35; duration: 700; easing.type: Easing.InOutQuad }
                NumberAnimation { to: 1; duration: 700; easing.type: Easing.InOutQuad }
            }
        }
        Text {
            objectName: "overview-route-quality-title"
            text: qualityLabel.text
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.subheadline)
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    WindowButton {
        objectName: "overview-diagnose-button"
        visible: row.isConnected
        text: WindowText.get("Check")
        T.ToolTip.text: WindowText.get("Run end-to-end network connectivity diagnostics.")
        onClicked: WindowNavigation.requestSettings("diagnostics")
        anchors.verticalCenter: parent.verticalCenter
    }
}
