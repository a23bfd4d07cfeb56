import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The status card at the top of Overview: the phase medallion, the status
// word, a line that explains it (or how long the connection has been up
// and through which exit), the connection switch, and below them the
// hint, the approval controls or the recovery block that apply.
Item {
    id: hero
    objectName: "overview-hero"
    property var model

    readonly property string connectionState: model && model.state ? model.state : "disconnected"
    readonly property string phase: ConnectionPhase.of(model)
    readonly property bool approvalRequired: !!(model && model.systemExtensionApprovalRequired)
    readonly property bool hasProfile: !!(model && model.hasActiveProfile)
    // Why the last engine switch went back to the previous engine.
    readonly property string engineSwitchFailure: connectionState === "connected" && model
                                                  && model.engineSwitchFailureText ? model.engineSwitchFailureText : ""
    // A local-proxy port the engine could not open; the connection runs.
    readonly property string listenerFailure: connectionState === "connected" && model
                                              && model.listenerFailureText ? model.listenerFailureText : ""
    readonly property bool warns: connectionState === "failed" || engineSwitchFailure.length > 0
                                  || listenerFailure.length > 0
    // A plan whose primary action is not "none" (code 2).
    readonly property bool hasRecoveryPlan: !!(model && model.recoveryPrimaryAction !== undefined
                                               && model.recoveryPrimaryAction !== 2)
    // The connected-for line moves at whole seconds from the connect, as
    // the tray panel's and the connections page's do: the clock is read
    // when the connection comes up and at each whole second after it.
    property real clock: model && model.nowMs ? model.nowMs : Date.now()
    readonly property real connectedSince: model && model.connectedSince ? model.connectedSince : 0
    function readClock() {
        if (!(model && model.nowMs))
            clock = Date.now()
    }
    onConnectionStateChanged: readClock()
    onConnectedSinceChanged: readClock()
    Timer {
        id: minuteTimer
        interval: 1000 - ((Date.now() - (hero.connectedSince > 0 ? hero.connectedSince : Date.now())) % 1000)
        repeat: true
        running: hero.connectionState === "connected" && !(hero.model && hero.model.nowMs)
        onTriggered: {
            hero.readClock()
            interval = 1000 - ((Date.now() - hero.connectedSince) % 1000)
        }
    }

    function durationText(seconds) {
        if (model && typeof model.formattedDuration === "function")
            return model.formattedDuration(seconds)
        void VeskEnvironment.languageRevision
        return VeskEnvironment.duration(seconds)
    }
    readonly property string subtitle: {
        const since = model && model.connectedSince ? model.connectedSince : 0
        if (connectionState === "connected" && !(model && model.isAutomaticRouteRecovering) && since > 0) {
            const elapsed = typeof model.connectedElapsedText === "function"
                ? model.connectedElapsedText(since, clock)
                : durationText(Math.floor(Math.max(0, clock - since) / 1000))
            const via = model.activeOutletVia || ""
            return via.length > 0 ? WindowText.format("Connected for %@ · via %@", [elapsed, via])
                                  : WindowText.format("Connected for %@", [elapsed])
        }
        if (connectionState === "disconnected" && hasProfile)
            return WindowText.get("Traffic uses the normal network. Turn on the switch to connect.")
        return model && model.statusDetailText ? model.statusDetailText : ""
    }
    // [text, symbol] of the hint under the status row, or none.
    readonly property var message: {
        if (hasRecoveryPlan)
            return null
        if (approvalRequired)
            return [WindowText.get("Open System Settings to allow the network extension."), "hand.raised"]
        if (model && model.isSwitchingNetworkEngine)
            return [WindowText.get("Switching network engine…"), "arrow.triangle.2.circlepath"]
        switch (connectionState) {
        case "privacyConsentRequired":
            return [WindowText.get("Review the privacy disclosure to unlock connection controls."), "hand.raised"]
        case "loading":
            return [WindowText.get("Corvane is preparing the local extension configuration."), "circle.fill"]
        case "disconnected":
            return hasProfile ? null : [WindowText.get("Import or select a profile before connecting."), "chevron.right"]
        case "connecting":
            return [WindowText.get("You can cancel safely while readiness checks are running."), "circle.fill"]
        case "connected":
            if (engineSwitchFailure.length > 0)
                return [engineSwitchFailure, "exclamationmark.triangle.fill"]
            if (listenerFailure.length > 0)
                return [listenerFailure, "exclamationmark.triangle.fill"]
            return model.isAutomaticRouteRecovering
                ? [WindowText.get("The tunnel remains active while Corvane retries the fastest available node."),
                   "arrow.triangle.2.circlepath"] : null
        case "recovering":
            return [model.statusDetailText || "", "arrow.triangle.2.circlepath"]
        case "disconnecting":
            return [WindowText.get("Wait while the normal network path is restored."), "circle.fill"]
        }
        return null
    }

    implicitHeight: card.implicitHeight
    height: implicitHeight

    Rectangle {
        anchors.fill: parent
        radius: 18
        color: VeskPalette.panelFill
    }
    Rectangle {
        anchors.fill: parent
        radius: 18
        color: hero.phase === "idle" ? "transparent" : VeskPalette.alpha(ConnectionPhase.colour(hero.phase), 0.08)
        Behavior on color {
            enabled: !VeskEnvironment.reduceMotion
            ColorAnimation { duration: VeskMotion.standardSpring.duration }
        }
    }
    Item {
        objectName: "overview-hero-luminous-bar"
        visible: hero.connectionState === "connecting"
        width: parent.width
        height: 3
        clip: true
        ConnectionLuminousBar {
            x: 18
            width: parent.width - 36
        }
    }

    Column {
        id: card
        width: parent.width
        padding: 24
        spacing: 16

        Row {
            id: statusRow
            spacing: 20
            width: parent.width - 48
            ConnectionMedallion {
                id: medallion
                objectName: "connection-medallion"
                phase: hero.phase
                size: 64
                anchors.verticalCenter: parent.verticalCenter
            }
            Column {
                width: statusRow.width - medallion.width - connectionSwitch.width - 40
                spacing: 4
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    objectName: "overview-status-title"
                    width: parent.width
                    text: hero.model && hero.model.statusBadgeTitle ? hero.model.statusBadgeTitle : ""
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.largeTitle, Font.Bold)
                    elide: Text.ElideRight
                    Accessible.description: hero.model && hero.model.statusDetailText ? hero.model.statusDetailText : ""
                }
                Text {
                    objectName: "overview-status-subtitle"
                    width: parent.width
                    text: hero.subtitle
                    color: VeskPalette.strongText
                    font: VeskType.font(VeskType.callout)
                    wrapMode: Text.Wrap
                }
            }
            ConnectionSwitch {
                id: connectionSwitch
                objectName: "primary-connection-button"
                model: hero.model
                anchors.verticalCenter: parent.verticalCenter
            }
        }

        Row {
            objectName: "overview-hero-message"
            visible: hero.message !== null
            leftPadding: 84
            spacing: 6
            width: parent.width - 48
            VeskSymbol {
                name: hero.message ? hero.message[1] : ""
                color: hero.warns ? VeskPalette.orange : VeskPalette.accent
                size: 14
                width: 14
                height: 14
            }
            Text {
                objectName: "overview-hero-message-text"
                width: parent.width - 84 - 20
                text: hero.message ? hero.message[0] : ""
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.subheadline)
                wrapMode: Text.Wrap
            }
        }

        Column {
            objectName: "extension-approval-controls"
            visible: hero.approvalRequired
            width: parent.width - 48
            spacing: 12
            Text {
                width: parent.width
                text: WindowText.get("In System Settings, open General > Login Items & Extensions > Network Extensions, then enable Corvane. This window will update after approval.")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.subheadline)
                wrapMode: Text.Wrap
            }
            Row {
                spacing: 12
                WindowButton {
                    objectName: "extension-approval-open-settings"
                    text: WindowText.get("Open System Settings")
                    prominent: true
                    onClicked: if (hero.model && typeof hero.model.openNetworkExtensionSettings === "function")
                                   hero.model.openNetworkExtensionSettings()
                }
                WindowButton {
                    objectName: "extension-approval-recheck"
                    text: WindowText.get("Check Again")
                    onClicked: if (hero.model && hero.model.systemExtensionApprovalRequired
                                   && typeof hero.model.prepare === "function")
                                   hero.model.prepare()
                }
            }
        }

        Rectangle {
            visible: hero.hasRecoveryPlan
            width: parent.width - 48
            height: 1
            color: VeskPalette.separator
        }
        RecoverySection {
            visible: hero.hasRecoveryPlan
            width: parent.width - 48
            model: hero.model
        }
    }
}
