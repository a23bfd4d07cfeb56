pragma Singleton
import QtQuick
import Corvane.Design

// The four phases a connection is shown in, from the model's state: one
// definition for the Overview's medallion and the tray panel.
QtObject {
    function of(model) {
        if (!model)
            return "idle"
        const state = model.state || "disconnected"
        if (model.isSwitchingNetworkEngine)
            return "working"
        if (state === "privacyConsentRequired" || state === "loading" || state === "disconnected")
            return "idle"
        if (state === "connecting" || state === "recovering" || state === "disconnecting")
            return "working"
        if (state === "connected")
            return model.isAutomaticRouteRecovering ? "working" : "connected"
        return state === "failed" ? "failed" : "idle"
    }
    function colour(phase) {
        return phase === "connected" ? VeskPalette.green : phase === "working" ? VeskPalette.orange
             : phase === "failed" ? VeskPalette.red : "#8e8e93"
    }
    function symbol(phase) {
        return phase === "connected" ? "checkmark" : phase === "failed" ? "exclamationmark.triangle.fill" : "shield.fill"
    }
}
