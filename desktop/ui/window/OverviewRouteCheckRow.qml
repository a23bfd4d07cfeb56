import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Window

// The route check: what the check after the connect found, and the
// button into the connectivity diagnostics.
OverviewRow {
    id: row
    objectName: "overview-route-quality"
    property var model
    readonly property bool isConnected: !!(model && model.state === "connected")
    readonly property string quality: model && model.connectionQuality ? model.connectionQuality : "unchecked"

    symbol: quality === "verified" ? "checkmark" : quality === "incomplete" ? "exclamationmark.triangle.fill" : "shield.fill"
    tint: quality === "verified" ? VeskPalette.green : quality === "incomplete" ? VeskPalette.orange : VeskPalette.teal
    title: !isConnected ? WindowText.get("Route check")
           : quality === "verified" ? WindowText.get("Route verified")
           : quality === "incomplete" ? WindowText.get("Route check incomplete")
           : quality === "checking" ? WindowText.get("Checking route quality")
           : WindowText.get("Not checked yet")
    detail: !isConnected ? WindowText.get("Available once connected")
            : quality === "verified" ? WindowText.get("The selected route answered the latency and data-plane checks.")
            : quality === "incomplete" ? WindowText.get("Still connected. The route did not complete its checks within the time limit; target availability is not confirmed.")
            : quality === "checking" ? WindowText.get("The tunnel is connected. Corvane is checking the selected route in the background.")
            : WindowText.get("Traffic is already routed. Use Diagnose to check the selected exit.")

    WindowButton {
        objectName: "overview-diagnose-button"
        text: WindowText.get("Check")
        onClicked: WindowNavigation.requestSettings("diagnostics")
    }
}
