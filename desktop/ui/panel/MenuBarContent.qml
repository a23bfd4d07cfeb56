import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Panel

// The tray's panel, 380 points wide, as tall as its content. While the
// privacy disclosure is not accepted or the network setup is unfinished it
// shows only the locked section; otherwise the connection header, live
// traffic while connected, at most one notice, the connection card and the
// footer. While it is really on screen it asks the model for realtime
// telemetry under "menubar", and for none as soon as it is not.
Rectangle {
    id: panel
    // The model the panel reads: the application's panel model, or a
    // fixture of the same shape in the screenshot harness.
    property var model: typeof tunnelManager !== "undefined" ? tunnelManager : null
    // The application's names for the panel and settings (groups,
    // selections, latencies, LAN sharing, updates), read before the
    // model's; absent in the screenshot harness, whose fixture has them all.
    property var panelSource: typeof panelModel !== "undefined" ? panelModel : null
    // The panel's telemetry demand (MenuBarPresence); without one the
    // demand goes to the model's setTelemetryDemand.
    property var presence: typeof menuBarPresence !== "undefined" ? menuBarPresence : null
    property bool isMenuVisible: false
    property bool showingNodes: false
    property string copiedMessage
    // The clock of the connected time; a fixture may freeze it.
    property real now: value("clockOverride", 0) > 0 ? value("clockOverride", 0) : Date.now()

    readonly property string connectionState: value("state", "disconnected")
    readonly property bool isConnected: connectionState === "connected"
    readonly property bool isLocked: !value("hasAcceptedPrivacyDisclosure", false) || value("isNetworkSetupRequired", false)
    readonly property var notice: PanelLogic.notice(value("profiles", []).length, connectionState === "failed",
                                                    value("statusDetailText", ""), value("subscriptionAlert", ""),
                                                    value("subscriptionUsageText", ""),
                                                    isConnected ? value("engineSwitchFailureText", "") : "",
                                                    isConnected ? value("listenerFailureText", "") : "")

    function value(name, fallback) {
        const own = panelSource ? panelSource[name] : undefined
        if (own !== undefined && own !== null)
            return own
        if (!model)
            return fallback
        const v = model[name]
        return v === undefined || v === null ? fallback : v
    }
    // Starts one of the model's actions, or the shell's command of that
    // name (opening the main window, quitting); the panel never waits.
    function act(name, args) {
        if (panelSource && typeof panelSource[name] === "function") {
            panelSource[name].apply(panelSource, args)
            return
        }
        if (model && typeof model[name] === "function") {
            model[name].apply(model, args)
            return
        }
        const shellActions = typeof shell !== "undefined" ? shell : null
        const shellName = { openMainWindow: "showMainWindow", quit: "quit", setEnabled: "toggleConnection" }[name]
        if (shellActions && shellName && typeof shellActions[shellName] === "function")
            shellActions[shellName]()
    }
    function copy(text) {
        PanelLogic.copyText(text)
        copiedMessage = VeskText.get("Copied")
        const timer = copyClear.createObject(panel)
        timer.start()
    }
    function openSection(section) {
        if (section.indexOf("settings:") === 0)
            act("openSettings", [section.slice(9)])
        else
            act("openMainWindow", [section])
    }
    function reportVisibility(visible) {
        isMenuVisible = visible
        if (presence)
            presence.setMenuVisible(visible)
        else
            act("setTelemetryDemand", [visible ? "realtime" : "none", "menubar"])
        if (!visible)
            showingNodes = false
    }

    objectName: "menu-bar-content"
    width: 380
    implicitHeight: isLocked ? locked.implicitHeight : working.implicitHeight + 32
    height: implicitHeight
    color: VeskPalette.windowBackground

    // Each copy clears the confirmation 2 s later; none restarts another.
    Component {
        id: copyClear
        Timer {
            interval: 2000
            onTriggered: {
                panel.copiedMessage = ""
                destroy()
            }
        }
    }
    Timer {
        // The connected time moves on whole minutes.
        running: panel.isConnected && panel.value("clockOverride", 0) <= 0
        repeat: true
        interval: 60000 - ((Date.now() - panel.value("connectedSince", Date.now())) % 60000)
        onTriggered: {
            panel.now = Date.now()
            interval = 60000
        }
    }
    onModelChanged: showingNodes = false
    Connections {
        target: panel.model
        ignoreUnknownSignals: true
        function onActiveProfileNameChanged() { panel.showingNodes = false }
    }

    MenuBarVisibilityTracker {
        onVisibilityChanged: visible => panel.reportVisibility(visible)
    }

    MenuSetupRequiredSection {
        id: locked
        visible: panel.isLocked
        width: panel.width
        hasAcceptedPrivacyDisclosure: panel.value("hasAcceptedPrivacyDisclosure", false)
        onOpenMainWindow: panel.act("openMainWindow", [""])
        onQuit: panel.act("quit", [])
    }

    Column {
        id: working
        objectName: "menu-working-content"
        visible: !panel.isLocked
        x: 16
        y: 16
        width: panel.width - 32
        spacing: 12

        // Connection header: medallion, status and connected time, switch.
        Item {
            objectName: "menu-connection-header"
            width: working.width
            height: 48
            ConnectionMedallion {
                id: medallion
                x: 4
                anchors.verticalCenter: parent.verticalCenter
                size: 40
                phase: panel.value("isSwitchingNetworkEngine", false) ? "working"
                     : panel.connectionState === "failed" ? "failed"
                     : panel.isConnected ? (panel.value("isAutomaticRouteRecovering", false) ? "working" : "connected")
                     : ["connecting", "recovering", "disconnecting"].indexOf(panel.connectionState) >= 0 ? "working" : "idle"
            }
            Column {
                anchors.left: medallion.right
                anchors.leftMargin: 16
                anchors.right: toggle.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text {
                    objectName: "menu-connection-status"
                    text: panel.value("statusBadgeTitle", "")
                    color: panel.connectionState === "failed" ? VeskPalette.readable(VeskPalette.red) : VeskPalette.primaryText
                    font: VeskType.font(VeskType.title3, Font.Bold)
                }
                Text {
                    objectName: "menu-connection-subtitle"
                    text: panel.isConnected && panel.value("connectedSince", 0) > 0
                          ? PanelLogic.connectedDurationText(panel.value("connectedSince", 0), panel.now) : "Corvane"
                    color: VeskPalette.mutedText
                    font: VeskType.font(VeskType.caption)
                }
            }
            MenuSwitch {
                id: toggle
                objectName: "menu-connection-toggle"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                accessibilityLabel: panel.value("primaryActionTitle", "")
                enabled: panel.value("canToggleConnection", false)
                checked: ["connecting", "connected", "recovering"].indexOf(panel.connectionState) >= 0
                onToggled: {
                    const wanted = checked
                    checked = Qt.binding(() => ["connecting", "connected", "recovering"].indexOf(panel.connectionState) >= 0)
                    panel.act("setEnabled", [wanted])
                }
            }
        }

        MenuLiveTraffic {
            visible: panel.isConnected
            width: working.width
            model: panel.model
            isLive: panel.isMenuVisible
        }

        // While a key kept from here is handed to the keyring, whose
        // desktop prompt may come over the panel.
        MenuPanelNotice {
            width: working.width
            notice: typeof keyringNotice !== "undefined" && keyringNotice !== null
                    && keyringNotice.isAskingKeyring === true
                    ? { kind: "keyring", identifier: "menu-keyring-notice", symbol: "key.fill", colour: "accent",
                        title: VeskText.get("Your desktop may ask for a keyring password"),
                        message: VeskText.get("Corvane keeps the key that encrypts your profiles in your keyring. If you cancel, the key is kept in a file that only your account can read.") }
                    : { kind: "none" }
        }

        MenuPanelNotice {
            width: working.width
            notice: panel.notice
            onOpenSection: section => panel.openSection(section)
        }

        MenuConnectionCard {
            id: card
            width: working.width
            model: panel.model
            panel: panel
            showingNodes: panel.showingNodes
            onToggleNodes: panel.showingNodes = !panel.showingNodes
        }

        MenuFooter {
            width: working.width
            panel: panel
            groupName: card.groupName
            isTesting: card.isTesting
            copiedMessage: panel.copiedMessage
            onCopy: text => panel.copy(text)
        }
    }
}
