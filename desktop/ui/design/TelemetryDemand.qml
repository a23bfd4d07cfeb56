import QtQuick
import QtQuick.Window

// How much live telemetry the view it sits in needs, from what the user
// can see: none while its window is hidden or minimised, background while
// the application is not active, real time (up to `ceiling`) while it is.
// Registered with the model under `source`; none once the view goes.
Item {
    id: demand
    property var model
    property string source
    property string ceiling: "realtime"

    readonly property var hostWindow: Window.window
    readonly property string level: {
        if (!hostWindow || !hostWindow.visible || hostWindow.visibility === Window.Minimized
                || Qt.application.state === Qt.ApplicationHidden)
            return "none"
        const wanted = Qt.application.state === Qt.ApplicationActive ? "realtime" : "background"
        return wanted === "realtime" && ceiling === "background" ? "background" : wanted
    }

    function register(value) {
        if (model && typeof model.setTelemetryDemand === "function")
            model.setTelemetryDemand(value, source)
    }
    // Deferred to the next turn, as a burst of window changes settles.
    onLevelChanged: Qt.callLater(register, level)
    Component.onCompleted: Qt.callLater(register, level)
    Component.onDestruction: register("none")
}
