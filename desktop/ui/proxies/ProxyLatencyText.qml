import QtQuick
import Corvane.Design
import Corvane.Proxies

// A node's latency: green up to 200 ms, orange up to 500 ms, red above
// and for a timeout or refusal (darkened on the light appearance), grey
// untested.
Text {
    id: label
    // Milliseconds, -1 timed out, -2 testing, -3 refused, undefined untested.
    property var latency
    readonly property bool responded: typeof latency === "number" && latency >= 0
    readonly property color signalColor: !responded ? VeskPalette.red
                                       : latency <= 200 ? VeskPalette.green
                                       : latency <= 500 ? VeskPalette.orange : VeskPalette.red
    text: { void VeskEnvironment.languageRevision; return ProxyPageTexts.latencyText(latency) }
    color: latency === undefined || latency === null || latency === -2 ? VeskPalette.secondaryText
         : VeskPalette.dark ? signalColor : Qt.darker(signalColor, 1.43)
    font: VeskType.font(VeskType.subheadline, latency === undefined || latency === null ? Font.Normal : Font.DemiBold, true)
}
