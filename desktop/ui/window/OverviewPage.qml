import QtQuick
import QtQuick.Controls
import QtQuick.Templates as T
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

    // The profile library the onboarding's sheets work on (the
    // application's object for it, or the fixture itself).
    readonly property var profiles: model && model.profileLibrary ? model.profileLibrary : model
    function clearProfileMessage() {
        if (!profiles)
            return
        profiles.profileMessage = ""
        profiles.profileMessageIsError = false
    }
    function presentProfileSheet(sheet) {
        clearProfileMessage()
        sheet.open()
    }

    // The onboarding's sheets live in the Profiles module; the window does
    // not depend on it at build time. Each opening starts empty.
    WindowSheet {
        id: subscriptionSheet
        objectName: "overview-subscription-sheet"
        fitsContent: true
        source: "qrc:/qt/qml/Corvane/Profiles/SubscriptionEditorSheet.qml"
        sourceProperties: ({ model: page.profiles, urlText: "" })
    }
    WindowSheet {
        id: cloudSyncSheet
        objectName: "overview-cloud-sync-sheet"
        fitsContent: true
        source: "qrc:/qt/qml/Corvane/Profiles/CloudSyncSheet.qml"
        sourceProperties: ({ model: page.profiles })
    }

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
            onAddSubscription: page.presentProfileSheet(subscriptionSheet)
            onImportProfile: {
                page.clearProfileMessage()
                if (page.profiles && typeof page.profiles.chooseProfileFile === "function")
                    page.profiles.chooseProfileFile(false)
                else
                    WindowNavigation.requestSection("profiles")
            }
            onCloudSync: page.presentProfileSheet(cloudSyncSheet)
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
                        Accessible.description: WindowText.get("Opens Proxies to change the node")
                        T.ToolTip.text: WindowText.get("Opens Proxies to change the node")
                        onActivated: WindowNavigation.requestSection("proxies")
                        Text {
                            objectName: "overview-active-outlet-node"
                            text: page.model && page.model.activeOutletName ? page.model.activeOutletName
                                                                              : WindowText.get("Choose a node")
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.callout, Font.DemiBold)
                        }
                        // The selected member's latency; "Untested" only while connected.
                        Text {
                            objectName: "overview-active-outlet-latency"
                            readonly property var latency: page.model ? page.model.activeOutletLatency : undefined
                            readonly property bool untested: latency === undefined || latency === null
                            visible: !!(page.model && page.model.activeOutletName) && latency !== -2
                                     && (!untested || page.connectionState === "connected")
                            text: untested ? WindowText.get("Untested")
                                  : latency === -1 ? WindowText.get("Timed out")
                                  : latency === -3 ? WindowText.get("Refused")
                                  : latency >= 0 ? WindowText.format("%lld ms", [latency]) : ""
                            color: untested ? VeskPalette.secondaryText
                                   : latency === -1 || latency === -3 || latency > 500 ? VeskPalette.readable(VeskPalette.red)
                                   : latency > 200 ? VeskPalette.readable(VeskPalette.orange)
                                   : VeskPalette.readable(VeskPalette.green)
                            font: VeskType.font(VeskType.subheadline, untested ? Font.Normal : Font.DemiBold, true)
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        VeskSpinner {
                            objectName: "overview-active-outlet-testing"
                            visible: !!(page.model && page.model.activeOutletName) && page.model.activeOutletLatency === -2
                            size: 12
                            color: VeskPalette.secondaryText
                            anchors.verticalCenter: parent.verticalCenter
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
                            // Shows the model's state; the model answers a pick.
                            holdsChoice: false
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
                            // Shows the model's state; the model answers a pick.
                            holdsChoice: false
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
                // The routing mode and engine work while connected: their own
                // gate says when they are locked.
                text: page.model && page.model.routeChangeBlockedReason ? page.model.routeChangeBlockedReason : ""
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
                wrapMode: Text.Wrap
            }
        }
    }
}
