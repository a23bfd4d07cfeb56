import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Settings
import Corvane.Panel

// The Network tab: engine and routing mode (locked while the model cannot
// change them), domestic optimisation, node switching, statistics, and the
// local proxy with its ports and terminal commands.
VeskGlassForm {
    id: tab
    property var view
    // The last copy's message; it hides the model's message until the
    // window is built anew.
    property string localProxyCopyMessage

    readonly property string engine: view.value("networkEngineMode", "transparent")
    readonly property var proxy: view.value("localProxySettings", {})
    readonly property var rows: SettingsLogic.localProxyRows(engine, proxy.loopbackProxyEnabled === true,
                                                             proxy.allowLAN === true,
                                                             view.value("canChangeNetworkEngine", false))
    readonly property string lanIP: view.lanSource && view.lanSource.currentLANIP !== undefined
                                    ? view.lanSource.currentLANIP : view.value("currentLANIP", "")

    objectName: "settings-network-form"
    title: VeskText.get("Network")

    // The engine's note on a local-proxy port it could not open, under
    // that port's field while connected.
    component PortFailureNote: Text {
        property real port: 0
        readonly property bool shown: port > 0 && tab.view.value("listenerFailurePort", 0) === port
        visible: shown
        y: 28
        width: parent ? parent.width : 0
        horizontalAlignment: Text.AlignRight
        text: shown ? tab.view.value("listenerFailureFieldNote", "") : ""
        color: VeskPalette.orange
        font: VeskType.font(VeskType.caption)
        wrapMode: Text.Wrap
    }

    component PickerRow: Item {
        property alias label: rowLabel.text
        property string helpTopic
        default property alias picker: slot.data
        implicitHeight: 24
        Text {
            id: rowLabel
            anchors.verticalCenter: parent.verticalCenter
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.body)
        }
        VeskHelpButton {
            anchors.left: rowLabel.right
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            topic: parent.helpTopic
        }
        Item {
            id: slot
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: childrenRect.width
            height: childrenRect.height
        }
    }

    VeskGlassFormSection {
        header: VeskText.get("Network engine")
        footer: VeskText.get(tab.engine === "tun"
            ? "Captures all traffic through a virtual network interface and can offer a local proxy for Terminal."
            : "Takes over each app's connections. Most compatible; recommended for everyday use.")
        PickerRow {
            label: VeskText.get("Traffic capture")
            helpTopic: "networkEngine"
            VeskSegmentedPicker {
                objectName: "settings-network-engine-picker"
                // Shows the model's state; the model answers a pick.
                holdsChoice: false
                accessibilityLabel: VeskText.get("Traffic capture")
                enabled: tab.view.value("canChangeNetworkEngine", false)
                options: [{ value: "transparent", title: VeskText.get("Transparent Proxy") },
                          { value: "tun", title: VeskText.get("TUN") }]
                selection: tab.engine
                onPicked: value => tab.view.act(tab.view.model, "setNetworkEngineMode", [value])
            }
        }
    }
    VeskGlassFormSection {
        header: VeskText.get("Routing")
        footer: VeskText.get("Injects high-speed direct routing and domestic DNS policy for Apple CDN, updates, and domestic websites.")
                + "\n" + VeskText.get("Routing mode changes apply immediately when connected. Switching engines reconnects automatically. Network optimization applies on the next connection or profile reload.")
        PickerRow {
            label: VeskText.get("Routing mode")
            helpTopic: "routingMode"
            VeskSegmentedPicker {
                objectName: "settings-routing-mode-picker"
                // Shows the model's state; the model answers a pick.
                holdsChoice: false
                accessibilityLabel: VeskText.get("Routing mode")
                enabled: tab.view.value("canChangeRoutingMode", false)
                options: [{ value: "rule", title: VeskText.get("Rule") },
                          { value: "global", title: VeskText.get("Global") },
                          { value: "direct", title: VeskText.get("Direct") }]
                selection: tab.view.value("routingMode", "rule")
                onPicked: value => tab.view.act(tab.view.model, "setRoutingMode", [value])
            }
        }
        SettingsToggleRow {
            objectName: "domestic-optimization-toggle"
            label: VeskText.get("Accelerate domestic network & Apple services")
            value: tab.view.value("isDomesticOptimizationEnabled", false)
            write: v => tab.view.act(tab.view.model, "setDomesticOptimizationEnabled", [v])
        }
    }
    VeskGlassFormSection {
        header: VeskText.get("Proxies")
        footer: VeskText.get("Closing connections makes a new node take effect at once; apps reconnect on their own. The latency test runs at most once a minute, only while connected.")
        SettingsToggleRow {
            objectName: "close-connections-on-switch-toggle"
            label: VeskText.get("Close connections when switching nodes")
            value: tab.view.value("closesConnectionsOnProxySwitch", true)
            write: v => tab.view.act(tab.view.model, "setClosesConnectionsOnProxySwitch", [v])
        }
        SettingsToggleRow {
            objectName: "latency-on-open-toggle"
            label: VeskText.get("Test latency when opening Proxies")
            value: tab.view.value("testsLatencyWhenProxiesOpen", false)
            write: v => tab.view.act(tab.view.model, "setTestsLatencyWhenProxiesOpen", [v])
        }
    }
    VeskGlassFormSection {
        header: VeskText.get("Statistics")
        footer: VeskText.get("Daily totals by app and by node for the last 30 days, encrypted on this Mac and never uploaded. Off until you turn it on. Open them from Overview › Statistics.")
        SettingsToggleRow {
            objectName: "traffic-statistics-toggle"
            label: VeskText.get("Record traffic statistics")
            value: tab.view.value("isTrafficStatisticsEnabled", false)
            write: v => tab.view.act(tab.view.model, "setTrafficStatisticsEnabled", [v])
        }
    }
    VeskGlassFormSection {
        objectName: "settings-local-proxy-section"
        header: VeskText.get("Local proxy")
        footer: tab.rows.footer
        SettingsToggleRow {
            objectName: "local-proxy-toggle"
            label: VeskText.get("Loopback HTTP and SOCKS5 proxy")
            enabled: tab.rows.loopbackToggleEnabled
            value: tab.proxy.loopbackProxyEnabled === true
            write: v => tab.view.act(tab.view.model, "setLocalProxyEnabled", [v])
        }
        SettingsToggleRow {
            objectName: "local-proxy-allow-lan-toggle"
            label: VeskText.get("Allow LAN connections")
            enabled: tab.rows.lanToggleEnabled
            value: tab.proxy.allowLAN === true
            write: v => tab.view.act(tab.view.model, "setLocalProxyLANAllowed", [v])
        }
        Item {
            objectName: "local-proxy-lan-row"
            visible: tab.rows.lanRowVisible
            implicitHeight: visible ? 26 : 0
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: VeskText.get("LAN proxy")
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.body)
            }
            Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Text {
                    objectName: "local-proxy-lan-address"
                    anchors.verticalCenter: parent.verticalCenter
                    text: tab.lanIP + ":" + (tab.proxy.mixedPort || 0)
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.callout, Font.Normal, true)
                }
                LanCopyGuideButton {
                    objectName: "copy-lan-guide-button"
                    anchors.verticalCenter: parent.verticalCenter
                    guideText: PanelLogic.lanGuide(tab.proxy, tab.lanIP)
                }
            }
        }
        Item {
            implicitHeight: 26 + (local_proxy_http_port_failure.visible ? local_proxy_http_port_failure.implicitHeight + 2 : 0)
            enabled: tab.rows.portRowsEnabled
            opacity: enabled || local_proxy_http_port_failure.visible ? 1 : 0.5
            Text {
                // Centred on the first 26 points: the note goes below.
                anchors.verticalCenter: parent.top
                anchors.verticalCenterOffset: 13
                text: VeskText.get("Mixed proxy (HTTP and SOCKS5)")
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.body)
            }
            LocalProxyPortField {
                anchors.right: parent.right
                anchors.verticalCenter: parent.top
                anchors.verticalCenterOffset: 13
                title: VeskText.get("HTTP proxy port")
                identifier: "local-proxy-http-port"
                port: tab.proxy.mixedPort || 0
                commit: value => tab.view.act(tab.view.model, "setLocalProxyHTTPPort", [value])
            }
            PortFailureNote {
                id: local_proxy_http_port_failure
                objectName: "local-proxy-http-port-failure"
                port: tab.proxy.mixedPort || 0
            }
        }
        Item {
            implicitHeight: 26 + (local_proxy_socks_port_failure.visible ? local_proxy_socks_port_failure.implicitHeight + 2 : 0)
            enabled: tab.rows.portRowsEnabled
            opacity: enabled || local_proxy_socks_port_failure.visible ? 1 : 0.5
            Text {
                // Centred on the first 26 points: the note goes below.
                anchors.verticalCenter: parent.top
                anchors.verticalCenterOffset: 13
                text: VeskText.get("Additional SOCKS5-only port")
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.body)
            }
            LocalProxyPortField {
                anchors.right: parent.right
                anchors.verticalCenter: parent.top
                anchors.verticalCenterOffset: 13
                title: VeskText.get("SOCKS5 proxy port")
                identifier: "local-proxy-socks-port"
                port: tab.proxy.socksPort || 0
                commit: value => tab.view.act(tab.view.model, "setLocalProxySOCKSPort", [value])
            }
            PortFailureNote {
                id: local_proxy_socks_port_failure
                objectName: "local-proxy-socks-port-failure"
                port: tab.proxy.socksPort || 0
            }
        }
        Item {
            implicitHeight: 28
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 16
                VeskCopyButton {
                    objectName: "copy-shell-proxy-button"
                    title: VeskText.get("Copy Shell Environment")
                    systemImage: "terminal"
                    enabled: tab.rows.shellButtonEnabled
                    opacity: enabled ? 1 : 0.5
                    copy: function () {
                        const result = SettingsLogic.shellEnvironmentCommand(tab.proxy)
                        if (result.error !== undefined) {
                            tab.localProxyCopyMessage = result.error
                            return false
                        }
                        PanelLogic.copyText(result.command)
                        tab.localProxyCopyMessage = VeskText.get("Shell environment copied.")
                        return true
                    }
                }
                VeskCopyButton {
                    objectName: "copy-clear-proxy-button"
                    title: VeskText.get("Copy Clear Command")
                    systemImage: "xmark.circle"
                    // Both commands are about the loopback proxy: off, it
                    // has nothing to set or to clear.
                    enabled: tab.rows.shellButtonEnabled
                    opacity: enabled ? 1 : 0.5
                    copy: function () {
                        PanelLogic.copyText(PanelLogic.clearProxyCommand())
                        tab.localProxyCopyMessage = VeskText.get("Clear command copied.")
                        return true
                    }
                }
            }
            Text {
                objectName: "local-proxy-status"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, 220)
                horizontalAlignment: Text.AlignRight
                text: tab.localProxyCopyMessage.length > 0 ? tab.localProxyCopyMessage
                                                           : tab.view.value("localProxySettingsMessage", "")
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.caption)
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
    }
    BypassRulesSection {
        view: tab.view
        engine: tab.engine
    }
}
