import QtQuick
import QtQuick.Controls
import Corvane.Design
import Corvane.DesignCore
import Corvane.Window

// The Overview page: the header, the first steps while there is nothing
// to connect with, the connection hero, the live traffic card and the
// route section (exit, engine, routing mode and the route check).
Flickable {
    id: page
    objectName: "overview-page"
    property var model: typeof tunnelManager !== "undefined" ? tunnelManager : null

    readonly property string connectionState: model && model.state ? model.state : "disconnected"
    readonly property bool showsOnboarding: !(model && model.hasActiveProfile) && connectionState !== "connected"
                                            && !(model && model.systemExtensionApprovalRequired)
                                            && connectionState !== "privacyConsentRequired"
    readonly property bool showsTrafficCard: !showsOnboarding && connectionState !== "failed"

    contentWidth: width
    contentHeight: content.height
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar { objectName: "overview-scroll-bar"; policy: ScrollBar.AsNeeded }

    function call(name, value) {
        if (model && typeof model[name] === "function")
            model[name](value)
    }

    TelemetryDemand {
        model: page.model
        source: "overview"
        ceiling: "realtime"
    }

    VeskPageContent {
        id: content
        width: page.width
        pageWidth: "wide"
        sharesGlassContainer: true
        spacing: 20

        VeskPageHeader {
            width: parent.width
            section: "overview"
            title: AppSections.title("overview")
            summary: AppSections.subtitle("overview")
        }

        OnboardingEmptyProfileCard {
            visible: page.showsOnboarding
            width: parent.width
        }

        ConnectionHero {
            width: parent.width
            model: page.model
        }

        TrafficCard {
            visible: page.showsTrafficCard
            width: parent.width
            model: page.model
        }

        Column {
            objectName: "overview-route-section"
            visible: !page.showsOnboarding
            width: parent.width
            spacing: 8
            VeskSectionHeader {
                width: parent.width
                title: WindowText.role("Overview route section", "Route")
            }
            VeskPanel {
                width: parent.width
                contentItem: Column {
                    OverviewRow {
                        objectName: "overview-active-outlet"
                        width: parent.width
                        symbol: "globe"
                        tint: VeskPalette.indigo
                        title: WindowText.get("Exit node")
                        detail: page.model && page.model.activeOutletGroup ? page.model.activeOutletGroup : ""
                        pressable: true
                        onActivated: WindowNavigation.requestSection("proxies")
                        Text {
                            objectName: "overview-active-outlet-node"
                            text: page.model && page.model.activeOutletName ? page.model.activeOutletName
                                                                              : WindowText.get("Choose a node")
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.callout, Font.DemiBold)
                        }
                        Text {
                            objectName: "overview-active-outlet-latency"
                            visible: !!(page.model && page.model.activeOutletLatency > 0)
                            text: visible ? WindowText.format("%lld ms", [page.model.activeOutletLatency]) : ""
                            color: VeskPalette.readable(VeskPalette.green)
                            font: VeskType.font(VeskType.subheadline, Font.DemiBold, true)
                        }
                        VeskSymbol { name: "chevron.right"; color: VeskPalette.secondaryText; size: 12; width: 12; height: 12 }
                    }
                    OverviewRowDivider { width: parent.width }
                    OverviewRow {
                        objectName: "overview-network-engine"
                        width: parent.width
                        symbol: "bolt.shield"
                        tint: VeskPalette.orange
                        title: WindowText.get("Network engine")
                        detail: page.model && page.model.networkEngineMode === "tun"
                                ? WindowText.get("Virtual interface takes all traffic")
                                : WindowText.get("Forwards each app's connections")
                        VeskSegmentedPicker {
                            objectName: "network-engine-picker"
                            accessibilityLabel: WindowText.get("Network engine")
                            enabled: !!(page.model && page.model.canChangeNetworkEngine)
                            selection: page.model ? page.model.networkEngineMode : "transparent"
                            options: [{ value: "transparent", title: WindowText.role("Transparent (short engine name)", "Transparent") },
                                      { value: "tun", title: WindowText.get("TUN") }]
                            onPicked: value => page.call("setNetworkEngineMode", value)
                        }
                    }
                    OverviewRowDivider { width: parent.width }
                    OverviewRow {
                        objectName: "overview-routing-mode"
                        width: parent.width
                        symbol: "network"
                        tint: VeskPalette.blue
                        title: WindowText.get("Routing mode")
                        detail: AppSections.routingModeDetail(page.model ? page.model.routingMode : "rule")
                        VeskSegmentedPicker {
                            objectName: "routing-mode-picker"
                            accessibilityLabel: WindowText.get("Routing mode")
                            enabled: !!(page.model && page.model.canChangeRoutingMode)
                            selection: page.model ? page.model.routingMode : "rule"
                            options: [{ value: "rule", title: AppSections.routingModeTitle("rule") },
                                      { value: "global", title: AppSections.routingModeTitle("global") },
                                      { value: "direct", title: AppSections.routingModeTitle("direct") }]
                            onPicked: value => page.call("setRoutingMode", value)
                        }
                    }
                    OverviewRowDivider { width: parent.width }
                    OverviewRouteCheckRow {
                        width: parent.width
                        model: page.model
                    }
                }
            }
            Text {
                objectName: "overview-change-blocked-reason"
                visible: text.length > 0
                width: parent.width
                leftPadding: 4
                text: page.model && page.model.changeBlockedReason ? page.model.changeBlockedReason : ""
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
                wrapMode: Text.Wrap
            }
        }
    }
}
