import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// The DNS page: how the active profile turns names into addresses under
// the selected engine, from a summary of flags, modes and counts only (no
// server address, host name or domain ever reaches this page), and the
// TUN-mode overrides of the profile's DNS behaviour.
Flickable {
    id: page
    objectName: "dns-page"
    property var model: typeof tunnelManager !== "undefined" ? tunnelManager : null
    // The resolver details are open (closed whenever the page is made).
    property bool showsAdvancedDNS: false
    // Whether Tailscale runs here (absent until the page has looked); read
    // again each time the page is made.
    property var tailscale: typeof tailscalePresence !== "undefined" && tailscalePresence ? tailscalePresence
                            : (model && model.tailscale ? model.tailscale : null)
    readonly property bool showsTailscaleNote: !!(tailscale && tailscale.isRunning)
    Component.onCompleted: {
        if (tailscale && typeof tailscale.refresh === "function")
            tailscale.refresh()
    }

    // Its own size when rendered alone; the window's page host fills it.
    width: 760
    height: 900

    readonly property var summary: model && model.dnsSummary && model.dnsSummary.isPresent !== undefined
                                   ? model.dnsSummary : null
    readonly property var policy: model && model.dnsRuntimePolicy ? model.dnsRuntimePolicy
                                  : ({ resolutionMode: "followProfile", ipv6: "followProfile",
                                       respectRules: "followProfile" })
    readonly property bool isTun: !!(model && model.networkEngineMode === "tun")
    readonly property bool usesAutomaticTUNDNS: summary !== null && isTun && !summary.isEnabled
    readonly property bool showsFakeIPSafeguards: summary !== null
        && (summary.resolutionMode === "fakeIP" || summary.bypassFilterCount > 0)

    contentWidth: width
    contentHeight: content.height
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { objectName: "dns-scroll-bar"; policy: ScrollBar.AsNeeded }

    function modeTitle(mode) {
        return WindowText.get(mode === "normal" ? "Normal" : mode === "fakeIP" ? "Fake-IP"
                              : mode === "redirHost" ? "Redir-host" : "Core check")
    }
    function onOff(value) {
        return WindowText.get(value ? "On" : "Off")
    }
    function count(format, n) {
        return WindowText.format(format, [n || 0])
    }
    // What following the profile yields.
    readonly property string profileMode: summary && summary.isEnabled ? summary.resolutionMode : "normal"
    readonly property bool profileIPv6: !!(summary && summary.profileIPv6Enabled && summary.ipv6Enabled)
    readonly property bool profileRespectRules: !!(summary && summary.respectRulesEnabled)
    readonly property bool isInherited: policy.resolutionMode === "followProfile" && policy.ipv6 === "followProfile"
                                        && policy.respectRules === "followProfile"
    readonly property bool canEdit: !!(model && model.canEditDNSRuntimePolicy)

    function setPolicy(field, value) {
        if (!model || typeof model.setDNSRuntimePolicy !== "function")
            return
        const next = { resolutionMode: policy.resolutionMode, ipv6: policy.ipv6, respectRules: policy.respectRules }
        next[field] = value
        model.setDNSRuntimePolicy(next)
    }

    component Card: Item {
        id: card
        property string title
        property string subtitle
        property var rows: []
        property bool hasDetails: false
        default property alias extra: cardExtra.data
        implicitHeight: cardColumn.implicitHeight
        height: implicitHeight
        Rectangle { anchors.fill: parent; radius: 18; color: VeskPalette.panelFill }
        Column {
            id: cardColumn
            width: parent.width
            Row {
                leftPadding: 16
                topPadding: 16
                spacing: 8
                Text {
                    text: card.title
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.headline, Font.DemiBold)
                }
                Text {
                    text: card.subtitle
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption)
                    anchors.baseline: parent.children[0].baseline
                }
            }
            Row {
                id: strip
                width: parent.width
                Repeater {
                    model: card.rows
                    Row {
                        required property var modelData
                        required property int index
                        width: strip.width / card.rows.length
                        Rectangle {
                            visible: index > 0
                            width: 1
                            height: cell.height - 24
                            y: 12
                            color: VeskPalette.separator
                        }
                        Column {
                            id: cell
                            objectName: "dns-metric-" + index
                            padding: 16
                            spacing: 2
                            // A narrow window gives each figure less room
                            // than its words: they wrap within the cell.
                            width: strip.width / card.rows.length - (index > 0 ? 1 : 0)
                            Text {
                                width: cell.width - 32
                                text: modelData[0]
                                color: VeskPalette.secondaryText
                                font: VeskType.font(VeskType.caption)
                                wrapMode: Text.Wrap
                            }
                            Text {
                                objectName: "dns-metric-value-" + index
                                width: cell.width - 32
                                text: modelData[1]
                                color: VeskPalette.primaryText
                                font: VeskType.font(VeskType.title3, Font.DemiBold)
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                }
            }
            Column {
                id: cardExtra
                width: parent.width
            }
        }
    }

    component Chip: Rectangle {
        property string label
        property color tint: VeskPalette.accent
        width: chipText.implicitWidth + 16
        height: chipText.implicitHeight + 8
        radius: height / 2
        color: VeskPalette.alpha(tint, 0.12)
        Text {
            id: chipText
            anchors.centerIn: parent
            text: parent.label
            color: VeskPalette.readable(parent.tint)
            font: VeskType.font(VeskType.caption, Font.Medium)
        }
    }

    component CountRow: Row {
        property string label
        property string value
        width: parent ? parent.width : 0
        Text {
            width: parent.width - valueText.width
            text: parent.label
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.subheadline)
        }
        Text {
            id: valueText
            text: parent.value
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.subheadline, Font.Normal, true)
        }
    }

    // A setting row: its title (with the changed mark) and its control at
    // the right, or under the title when both do not fit side by side.
    component OverrideRow: Item {
        id: overrideRow
        property string title
        property string help
        property bool changed: false
        default property alias control: controlSlot.data
        readonly property bool stacked: titleRow.implicitWidth + dot.width + controlSlot.width + 56 > width
        width: parent ? parent.width : 0
        height: stacked ? titleRow.implicitHeight + controlSlot.height + 34 : Math.max(52, controlSlot.height + 20)
        Row {
            id: titleRow
            x: 16
            y: overrideRow.stacked ? 12 : (overrideRow.height - height) / 2
            spacing: 8
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: overrideRow.title
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.body, Font.Medium)
            }
            VeskHelpButton {
                objectName: overrideRow.objectName + "-help"
                visible: overrideRow.help.length > 0
                topic: overrideRow.help
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        ChangedSettingDot {
            id: dot
            objectName: overrideRow.objectName + "-changed"
            shown: overrideRow.changed
            x: controlSlot.x - 8 - width
            anchors.verticalCenter: controlSlot.verticalCenter
        }
        Item {
            id: controlSlot
            x: overrideRow.stacked ? 16 + dot.width + 8 : overrideRow.width - 16 - width
            y: overrideRow.stacked ? titleRow.y + titleRow.implicitHeight + 10 : (overrideRow.height - height) / 2
            width: childrenRect.width
            height: childrenRect.height
        }
    }

    // The mark of a setting that no longer follows the profile.
    component ChangedSettingDot: Rectangle {
        property bool shown: false
        width: 7
        height: 7
        radius: 3.5
        color: VeskPalette.accent
        opacity: shown ? 1 : 0
        scale: shown ? 1 : 0.4
        visible: opacity > 0
        Behavior on opacity { enabled: !VeskEnvironment.reduceMotion; NumberAnimation { duration: VeskMotion.quickEaseOut.duration } }
        Behavior on scale { enabled: !VeskEnvironment.reduceMotion; NumberAnimation { duration: VeskMotion.quickEaseOut.duration } }
        Accessible.name: WindowText.get("Changed")
    }

    component Divider: Item {
        width: parent ? parent.width : 0
        height: 1
        Rectangle { x: 16; width: parent.width - 32; height: VeskPalette.hairline; color: VeskPalette.separator }
    }

    Rectangle {
        width: page.width
        height: Math.max(page.height, content.height)
        color: VeskPalette.windowBackground
    }

    VeskPageContent {
        id: content
        objectName: "dns-page-content"
        width: page.width
        pageWidth: "wide"
        sharesGlassContainer: true
        spacing: 16
        Accessible.role: Accessible.Grouping
        Accessible.name: VeskText.get("DNS configuration details")

        VeskPageHeader {
            width: parent.width
            section: "dns"
            title: AppSections.title("dns")
            summary: AppSections.subtitle("dns")
        }

        // Tailscale beside this system: tailnet addresses go to it, names
        // still follow the rules; an exit node would fight every connection.
        Item {
            objectName: "dns-tailscale-note"
            visible: page.showsTailscaleNote
            width: parent.width
            height: visible ? tailscaleColumn.implicitHeight + 32 : 0
            Accessible.role: Accessible.Grouping
            Accessible.name: WindowText.get("Tailscale is running")
            Rectangle { anchors.fill: parent; radius: 18; color: VeskPalette.panelFill }
            Column {
                id: tailscaleColumn
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 8
                Row {
                    spacing: 6
                    VeskSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "point.3.connected.trianglepath.dotted"
                        color: VeskPalette.accent
                        size: 16
                        width: 16
                        height: 16
                    }
                    Text {
                        objectName: "dns-tailscale-title"
                        text: WindowText.get("Tailscale is running")
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.headline, Font.DemiBold)
                    }
                }
                Text {
                    objectName: "dns-tailscale-explanation"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: WindowText.get("Addresses in your tailnet go straight to Tailscale. HTTPS sites still follow your rules by name, even when Tailscale's DNS answers first.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.callout)
                }
                VeskInlineMessage {
                    objectName: "dns-tailscale-exit-node"
                    visible: !!(page.tailscale && page.tailscale.usesExitNode)
                    width: parent.width
                    kind: "warning"
                    isCompact: true
                    text: WindowText.get("A Tailscale exit node is carrying this Mac's traffic. Turn it off while Corvane is connected, or the two will compete for every connection.")
                }
            }
        }

        // No summary: nothing to show, and no address is asked for.
        Item {
            objectName: "dns-empty-state"
            visible: page.summary === null
            width: parent.width
            height: 220
            Column {
                anchors.centerIn: parent
                spacing: 10
                VeskIconTile {
                    anchors.horizontalCenter: parent.horizontalCenter
                    symbol: "server.rack"
                    color: VeskPalette.teal
                    size: 44
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: WindowText.get("No DNS policy loaded")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.title3, Font.DemiBold)
                }
                Text {
                    width: Math.min(420, content.width - 40)
                    horizontalAlignment: Text.AlignHCenter
                    text: WindowText.get("Import a validated profile to inspect its resolver behavior without exposing server addresses.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.callout)
                    wrapMode: Text.Wrap
                }
            }
        }

        Card {
            objectName: "dns-automatic-tun-card"
            visible: page.usesAutomaticTUNDNS
            width: parent.width
            title: WindowText.get("Automatic TUN DNS")
            subtitle: WindowText.get("The profile has no DNS section turned on, so TUN resolves names itself.")
            rows: [[WindowText.get("Resolution mode"),
                    page.policy.resolutionMode === "followProfile" ? page.modeTitle(page.profileMode)
                                                                   : page.modeTitle(page.policy.resolutionMode)],
                   [WindowText.get("IPv6 answers"),
                    page.policy.ipv6 === "followProfile" ? page.onOff(page.profileIPv6) : page.onOff(page.policy.ipv6 === "on")]]
        }

        Card {
            objectName: "dns-profile-card"
            visible: page.summary !== null && !page.usesAutomaticTUNDNS && page.summary.isPresent
            width: parent.width
            title: WindowText.get("Profile DNS")
            subtitle: page.summary && page.summary.isEnabled ? WindowText.get("From the active profile")
                                                             : WindowText.get("Present in the profile but turned off")
            rows: page.summary ? [[WindowText.get("Resolution mode"), page.modeTitle(page.summary.resolutionMode)],
                                  [WindowText.get("Primary"), page.count("%lld upstreams", page.summary.primaryCount)],
                                  [WindowText.get("Fallback"), page.count("%lld resolvers", page.summary.fallbackCount)],
                                  [WindowText.get("Policies"), page.count("%lld domain rules", page.summary.policyRuleCount)]]
                               : []

            Divider {}
            VeskPressableButton {
                objectName: "dns-details-disclosure"
                width: parent.width
                height: 44
                text: WindowText.get("Details")
                Accessible.name: text
                Accessible.description: page.showsAdvancedDNS ? WindowText.get("Expanded") : WindowText.get("Collapsed")
                onClicked: page.showsAdvancedDNS = !page.showsAdvancedDNS
                contentItem: Row {
                    leftPadding: 16
                    spacing: 8
                    VeskDisclosureChevron {
                        isExpanded: page.showsAdvancedDNS
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        text: WindowText.get("Details")
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.body, Font.Medium)
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        text: page.showsFakeIPSafeguards ? WindowText.get("Encryption and Fake-IP exclusions")
                                                         : WindowText.get("Encryption")
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.caption)
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
            }
            Row {
                objectName: "dns-details"
                visible: page.showsAdvancedDNS
                width: parent.width
                leftPadding: 16
                rightPadding: 16
                bottomPadding: 16
                spacing: 20
                readonly property real columnWidth: page.showsFakeIPSafeguards ? (width - 52) / 2 : width - 32
                Column {
                    objectName: "dns-upstream-privacy"
                    width: parent.columnWidth
                    spacing: 12
                    Text {
                        text: WindowText.get("Upstream privacy")
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.subheadline, Font.DemiBold)
                    }
                    Row {
                        width: parent.width
                        Column {
                            width: parent.width - totalText.width
                            spacing: 4
                            Text {
                                text: WindowText.get("Transport types")
                                color: VeskPalette.primaryText
                                font: VeskType.font(VeskType.subheadline, Font.DemiBold)
                            }
                            Text {
                                width: parent.width
                                text: WindowText.get("Server addresses stay hidden in this summary.")
                                color: VeskPalette.primaryText
                                font: VeskType.font(VeskType.caption)
                                wrapMode: Text.Wrap
                            }
                        }
                        Text {
                            id: totalText
                            objectName: "dns-upstream-total"
                            text: page.summary ? page.count("%lld total", page.summary.primaryCount + page.summary.fallbackCount
                                                            + page.summary.bootstrapCount + page.summary.proxyHostnameCount
                                                            + page.summary.policyRuleCount) : ""
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.caption, Font.DemiBold, true)
                        }
                    }
                    Text {
                        visible: !page.summary || page.summary.upstreamTransports.length === 0
                        text: WindowText.get("No explicit upstream transport")
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.subheadline)
                    }
                    Flow {
                        width: parent.width
                        spacing: 8
                        Repeater {
                            model: page.summary ? page.summary.upstreamTransports : []
                            Chip {
                                required property string modelData
                                objectName: "dns-transport-" + modelData
                                label: modelData === "udp" ? "UDP" : modelData === "tcp" ? "TCP" : modelData === "dot" ? "DoT"
                                       : modelData === "doh" ? "DoH" : modelData === "dhcp" ? "DHCP"
                                       : WindowText.get("Core check")
                                tint: modelData === "udp" || modelData === "tcp" ? VeskPalette.blue
                                      : ["dot", "doh", "dhcp"].indexOf(modelData) >= 0 ? VeskPalette.accent : VeskPalette.orange
                            }
                        }
                    }
                    Rectangle { width: parent.width; height: VeskPalette.hairline; color: VeskPalette.separator }
                    CountRow { label: WindowText.get("Bootstrap"); value: page.summary ? String(page.summary.bootstrapCount) : "0" }
                    CountRow { label: WindowText.get("Proxy hostnames"); value: page.summary ? String(page.summary.proxyHostnameCount) : "0" }
                    CountRow {
                        label: WindowText.get("Local listener")
                        value: WindowText.get(page.summary && page.summary.hasLocalListener ? "Configured" : "None")
                    }
                    CountRow {
                        label: WindowText.get("EDNS subnet")
                        value: WindowText.get(page.summary && page.summary.hasEDNSSubnet ? "Configured" : "None")
                    }
                }
                Column {
                    objectName: "dns-fake-ip-safeguards"
                    visible: page.showsFakeIPSafeguards
                    width: parent.columnWidth
                    spacing: 12
                    Text {
                        text: WindowText.get("Fake-IP safeguards")
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.subheadline, Font.DemiBold)
                    }
                    Row {
                        width: parent.width
                        Column {
                            width: parent.width - pill.width
                            spacing: 4
                            Text {
                                text: WindowText.get("Address pool")
                                color: VeskPalette.primaryText
                                font: VeskType.font(VeskType.subheadline, Font.DemiBold)
                            }
                            Text {
                                text: WindowText.get(page.summary && page.summary.usesProfileAddressPool ? "Profile range" : "Core default")
                                color: VeskPalette.primaryText
                                font: VeskType.font(VeskType.caption)
                            }
                        }
                        StatePill {
                            id: pill
                            objectName: "dns-resolution-pill"
                            readonly property string mode: page.summary ? page.summary.resolutionMode : "normal"
                            title: page.summary ? page.modeTitle(page.summary.resolutionMode) : ""
                            color: mode === "normal" ? VeskPalette.blue
                                 : mode === "fakeIP" || mode === "redirHost" ? VeskPalette.accent : VeskPalette.orange
                            symbol: mode === "normal" ? "network" : mode === "fakeIP" ? "wand.and.stars"
                                  : mode === "redirHost" ? "arrow.triangle.turn.up.right.diamond.fill" : "questionmark.diamond"
                        }
                    }
                    Chip {
                        label: WindowText.get(page.summary && page.summary.usesProfileAddressPool ? "Profile range" : "Core default")
                    }
                    Rectangle { width: parent.width; height: VeskPalette.hairline; color: VeskPalette.separator }
                    CountRow { label: WindowText.get("Bypass filters"); value: page.summary ? String(page.summary.bypassFilterCount) : "0" }
                    CountRow {
                        label: WindowText.get("Fallback filter")
                        value: WindowText.get(page.summary && page.summary.hasFallbackFilter ? "Configured" : "Default")
                    }
                }
            }
        }

        // The profile has no DNS section, in transparent mode.
        Item {
            objectName: "dns-system-resolver"
            visible: page.summary !== null && !page.usesAutomaticTUNDNS && !page.summary.isPresent
            width: parent.width
            height: visible ? resolverColumn.implicitHeight : 0
            Rectangle { anchors.fill: parent; radius: 18; color: VeskPalette.panelFill }
            Column {
                id: resolverColumn
                width: parent.width
                padding: 16
                spacing: 6
                Text {
                    text: WindowText.get("System resolver")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.headline, Font.DemiBold)
                }
                Text {
                    width: parent.width - 32
                    text: WindowText.get("The active profile has no DNS section. The core therefore uses the system resolver behavior available to the selected network engine.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.callout)
                    wrapMode: Text.Wrap
                }
                Text {
                    width: parent.width - 32
                    text: WindowText.get("No resolver address or browsing-domain value is collected for this screen.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption)
                    wrapMode: Text.Wrap
                }
            }
        }

        // The TUN-mode overrides, under either card.
        Column {
            objectName: "dns-runtime-overrides"
            visible: page.summary !== null && (page.usesAutomaticTUNDNS || page.summary.isPresent)
            width: parent.width
            spacing: 8
            Row {
                width: parent.width
                spacing: 8
                Text {
                    id: overridesTitle
                    text: WindowText.get("DNS adjustments in TUN mode")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.headline, Font.DemiBold)
                    anchors.verticalCenter: parent.verticalCenter
                }
                VeskHelpButton { topic: "dnsRuntimeOverrides"; anchors.verticalCenter: parent.verticalCenter }
                Item { width: parent.width - overridesTitle.width - 40 - restore.width; height: 1 }
                WindowButton {
                    id: restore
                    objectName: "dns-restore-defaults"
                    visible: page.isTun && !page.isInherited && page.canEdit
                    text: WindowText.get("Restore defaults")
                    onClicked: page.model.setDNSRuntimePolicy({ resolutionMode: "followProfile", ipv6: "followProfile",
                                                                respectRules: "followProfile" })
                }
            }
            // Transparent mode: the system resolves names; TUN can be switched to.
            Item {
                objectName: "dns-transparent-notice"
                visible: !page.isTun
                width: parent.width
                height: visible ? noticeRow.implicitHeight + 32 : 0
                Rectangle { anchors.fill: parent; radius: 18; color: VeskPalette.panelFill }
                Row {
                    id: noticeRow
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 12
                    Column {
                        width: parent.width - switchButton.width - 12
                        spacing: 3
                        Text {
                            text: WindowText.get("Transparent Proxy is on")
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.body, Font.DemiBold)
                        }
                        Text {
                            width: parent.width
                            text: WindowText.get("With Transparent Proxy, apps use the system DNS. Switch to TUN to adjust the resolution mode, IPv6 and more here.")
                            color: VeskPalette.secondaryText
                            font: VeskType.font(VeskType.caption)
                            wrapMode: Text.Wrap
                        }
                    }
                    WindowButton {
                        id: switchButton
                        objectName: "dns-switch-to-tun"
                        text: WindowText.get("Switch to TUN")
                        T.ToolTip.text: WindowText.get("While connected, Corvane reconnects with TUN.")
                        Accessible.description: T.ToolTip.text
                        working: !!(page.model && page.model.isSwitchingNetworkEngine)
                        enabled: !!(page.model && page.model.canChangeNetworkEngine)
                        anchors.verticalCenter: parent.verticalCenter
                        onClicked: if (typeof page.model.setNetworkEngineMode === "function")
                                       page.model.setNetworkEngineMode("tun")
                    }
                }
            }
            Item {
                objectName: "dns-runtime-controls"
                visible: page.isTun
                width: parent.width
                height: visible ? controls.implicitHeight : 0
                Rectangle { anchors.fill: parent; radius: 18; color: VeskPalette.panelFill }
                Column {
                    id: controls
                    width: parent.width
                    OverrideRow {
                        objectName: "dns-row-resolution-mode"
                        help: "dnsResolutionMode"
                        title: WindowText.get("Resolution mode")
                        changed: page.policy.resolutionMode !== "followProfile"
                        VeskMenuPicker {
                            objectName: "dns-runtime-resolution-mode"
                            controlSize: 1
                            accessibilityLabel: WindowText.get("Resolution mode")
                            enabled: page.canEdit
                            selection: page.policy.resolutionMode
                            options: [{ value: "followProfile", title: WindowText.format("Follow profile (%@)", [page.modeTitle(page.profileMode)]) },
                                      { value: "normal", title: page.modeTitle("normal") },
                                      { value: "fakeIP", title: page.modeTitle("fakeIP") },
                                      { value: "redirHost", title: page.modeTitle("redirHost") }]
                            onPicked: value => page.setPolicy("resolutionMode", value)
                        }
                    }
                    Divider {}
                    OverrideRow {
                        objectName: "dns-row-ipv6"
                        help: "dnsIPv6"
                        title: WindowText.get("IPv6 answers")
                        changed: page.policy.ipv6 !== "followProfile"
                        VeskMenuPicker {
                            objectName: "dns-runtime-ipv6"
                            controlSize: 1
                            accessibilityLabel: WindowText.get("IPv6 answers")
                            enabled: page.canEdit
                            selection: page.policy.ipv6
                            options: [{ value: "followProfile", title: WindowText.format("Follow profile (%@)", [page.onOff(page.profileIPv6)]) },
                                      { value: "off", title: page.onOff(false) }, { value: "on", title: page.onOff(true) }]
                            onPicked: value => page.setPolicy("ipv6", value)
                        }
                    }
                    Divider {}
                    OverrideRow {
                        objectName: "dns-row-respect-rules"
                        help: "dnsRespectRules"
                        title: WindowText.get("Rule-aware queries")
                        changed: page.policy.respectRules !== "followProfile"
                        VeskMenuPicker {
                            objectName: "dns-runtime-respect-rules"
                            controlSize: 1
                            accessibilityLabel: WindowText.get("Rule-aware queries")
                            enabled: page.canEdit
                            selection: page.policy.respectRules
                            options: [{ value: "followProfile", title: WindowText.format("Follow profile (%@)", [page.onOff(page.profileRespectRules)]) },
                                      { value: "off", title: page.onOff(false) }, { value: "on", title: page.onOff(true) }]
                            onPicked: value => page.setPolicy("respectRules", value)
                        }
                    }
                    Divider {}
                    OverrideRow {
                        objectName: "dns-row-hosts"
                        help: "dnsHosts"
                        title: WindowText.get("Hosts mapping")
                        Text {
                            text: WindowText.format("Follow profile (%@)", [page.onOff(page.summary && page.summary.hostsEnabled)])
                            color: VeskPalette.secondaryText
                            font: VeskType.font(VeskType.callout)
                        }
                    }
                    Divider { visible: lockReason.visible }
                    Text {
                        id: lockReason
                        objectName: "dns-runtime-lock-reason"
                        visible: !(page.model && page.model.isUpdatingDNSRuntimePolicy) && text.length > 0
                        width: parent.width
                        leftPadding: 16
                        rightPadding: 16
                        topPadding: 12
                        bottomPadding: 12
                        text: page.model && page.model.changeBlockedReason ? page.model.changeBlockedReason : ""
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.caption)
                        wrapMode: Text.Wrap
                    }
                    Divider {}
                    Row {
                        objectName: "dns-runtime-footer"
                        x: 16
                        width: parent.width - 32
                        topPadding: 12
                        bottomPadding: 12
                        spacing: 8
                        ChangedSettingDot {
                            objectName: "dns-runtime-footer-dot"
                            shown: !page.isInherited
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            objectName: "dns-runtime-footer-text"
                            width: parent.width - (page.isInherited ? 0 : 15)
                            anchors.verticalCenter: parent.verticalCenter
                            text: page.isInherited ? WindowText.get("Changes apply the next time you connect with TUN.")
                                                   : WindowText.get("Marks a changed setting. Changes apply the next time you connect with TUN.")
                            color: VeskPalette.secondaryText
                            font: VeskType.font(VeskType.caption)
                            wrapMode: Text.Wrap
                        }
                    }
                    Divider { visible: runtimeMessage.visible }
                    Text {
                        id: runtimeMessage
                        objectName: "dns-runtime-message"
                        visible: text.length > 0
                        width: parent.width
                        leftPadding: 16
                        rightPadding: 16
                        topPadding: 12
                        bottomPadding: 12
                        text: page.model && page.model.dnsRuntimePolicyMessage ? page.model.dnsRuntimePolicyMessage : ""
                        color: page.model && page.model.dnsRuntimePolicyMessageIsError ? VeskPalette.readable(VeskPalette.red)
                                                                                        : VeskPalette.secondaryText
                        font: VeskType.font(VeskType.caption)
                        wrapMode: Text.Wrap
                    }
                }
            }
        }
    }
}
