import QtQuick
import Corvane.Design
import Corvane.DesignCore

// Every component of the design system in one view, filled from the
// model's state where a component shows model data. The screenshot
// harness renders it light and dark, with and without reduce motion.
Rectangle {
    id: gallery
    objectName: "component-gallery"
    // The model the view reads: the application's TunnelManager, or a
    // fixture of the same shape in the harness.
    property var model: typeof tunnelManager !== "undefined" ? tunnelManager : null
    readonly property var proxies: model && model.proxies ? model.proxies : []
    readonly property string connectionState: model && model.state ? model.state : "disconnected"

    width: 1040
    height: 900
    color: VeskPalette.windowBackground

    component Caption: Text {
        color: VeskPalette.secondaryText
        font: VeskType.font(VeskType.caption)
    }
    component Card: VeskPanel {
        property alias title: heading.text
        default property alias body: cardColumn.data
        width: 452
        contentItem: Column {
            id: cardColumn
            padding: 16
            spacing: 10
            Text {
                id: heading
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.subheadline, Font.DemiBold)
            }
        }
    }

    VeskPageContent {
        width: parent.width
        pageWidth: "wide"
        sharesGlassContainer: true
        spacing: 16

        VeskPageHeader {
            width: parent.width
            section: "overview"
            title: "Overview"
            summary: "Connection health and the active route."
            VeskSegmentedPicker {
                objectName: "gallery-routing-picker"
                accessibilityLabel: "Routing mode"
                options: [{ value: "rule", title: "Rule" }, { value: "global", title: "Global" },
                          { value: "direct", title: "Direct" }]
                bindingTarget: gallery.model
                bindingProperty: "routingMode"
            }
            VeskGlassCapsuleButton {
                objectName: "gallery-capsule-latency"
                text: "Test Latency"
            }
            VeskHelpButton { topic: "routingMode" }
        }

        Row {
            spacing: 16
            Column {
                spacing: 16
                Card {
                    title: "Colours and text"
                    Row {
                        spacing: 8
                        Repeater {
                            model: ["green", "red", "orange", "blue", "teal", "indigo", "cyan", "purple"]
                            Column {
                                required property string modelData
                                spacing: 4
                                Rectangle {
                                    width: 44
                                    height: 24
                                    radius: 6
                                    color: VeskPalette.signal(modelData)
                                }
                                Text {
                                    text: modelData
                                    color: VeskPalette.readable(VeskPalette.signal(modelData))
                                    font: VeskType.font(VeskType.caption, Font.DemiBold)
                                }
                            }
                        }
                    }
                    Row {
                        spacing: 14
                        Text { text: "Primary"; color: VeskPalette.primaryText; font: VeskType.font(VeskType.body) }
                        Text { text: "Secondary"; color: VeskPalette.secondaryText; font: VeskType.font(VeskType.body) }
                        Text { text: "Muted"; color: VeskPalette.mutedText; font: VeskType.font(VeskType.body) }
                        Text { text: "STRONG"; color: VeskPalette.strongText; font: VeskType.font(VeskType.caption2, Font.DemiBold, true) }
                    }
                }
                Card {
                    title: "Tiles and symbols"
                    Row {
                        spacing: 12
                        VeskIconTile { objectName: "gallery-icon-tile"; symbol: "network"; color: VeskPalette.blue; size: 44 }
                        VeskIconTile { symbol: "shield.fill"; color: VeskPalette.green; size: 44 }
                        VeskIconTile { symbol: "bolt.fill"; color: VeskPalette.orange; size: 32 }
                        VeskMonogramTile { objectName: "gallery-monogram-tile"; text: "HK"; color: VeskPalette.indigo; size: 40 }
                        CorvaneBrandTile { objectName: "gallery-brand-tile"; size: 44; isActive: true }
                        VeskRowIconLabel { symbol: "globe"; tint: VeskPalette.teal; anchors.verticalCenter: parent.verticalCenter }
                        VeskRowIconLabel { symbol: "list.bullet"; anchors.verticalCenter: parent.verticalCenter }
                        VeskStatusSymbol { symbol: "checkmark"; color: VeskPalette.green; size: 18; anchors.verticalCenter: parent.verticalCenter }
                        VeskStatusSymbol { symbol: "circle.fill"; color: VeskPalette.secondaryLabel; size: 18; anchors.verticalCenter: parent.verticalCenter }
                    }
                    Flow {
                        width: 420
                        spacing: 6
                        Repeater {
                            model: VeskSymbols.names()
                            VeskSymbol {
                                required property string modelData
                                name: modelData
                                color: VeskPalette.primaryText
                                size: 18
                                width: 18
                                height: 18
                            }
                        }
                    }
                }
                Card {
                    title: "Messages, search and progress"
                    VeskInlineMessage {
                        objectName: "gallery-inline-failure"
                        width: 420
                        kind: "failure"
                        text: "The profile could not be read: line 12 has no value."
                    }
                    VeskInlineMessage {
                        objectName: "gallery-inline-warning"
                        width: 420
                        kind: "warning"
                        isCompact: true
                        text: "The subscription expires in 3 days."
                    }
                    VeskSearchField {
                        objectName: "gallery-search"
                        width: 260
                        prompt: "Search connections"
                        accessibilityIdentifier: "gallery-search-field"
                        text: "hong kong"
                    }
                    Row {
                        spacing: 24
                        VeskProgressButtonLabel { objectName: "gallery-progress-idle"; title: "Update"; systemImage: "arrow.triangle.2.circlepath" }
                        VeskProgressButtonLabel { objectName: "gallery-progress-working"; title: "Updating"; systemImage: "arrow.triangle.2.circlepath"; isWorking: true }
                    }
                    ConnectionLuminousBar { objectName: "gallery-luminous-bar"; width: 420 }
                }
                Card {
                    title: "Flow layout"
                    VeskFlowLayout {
                        objectName: "gallery-flow"
                        width: 300
                        spacing: 8
                        Repeater {
                            model: ["Auto", "Hong Kong 01", "Tokyo", "Singapore 12", "Los Angeles", "Direct", "Frankfurt 3"]
                            VeskPanel {
                                required property string modelData
                                contentItem: Text {
                                    padding: 6
                                    leftPadding: 10
                                    rightPadding: 10
                                    text: modelData
                                    color: VeskPalette.primaryText
                                    font: VeskType.font(VeskType.callout)
                                }
                            }
                        }
                    }
                }
            }
            Column {
                spacing: 16
                Card {
                    title: "Headers"
                    VeskSectionHeader {
                        objectName: "gallery-section-header"
                        width: 420
                        title: "Proxy groups"
                        count: gallery.proxies.length
                        note: "updated"
                        help: "networkEngine"
                        VeskCopyButton {
                            objectName: "gallery-copy-button"
                            title: "Copy"
                            systemImage: "doc.on.doc"
                        }
                    }
                    VeskSheetHeader {
                        objectName: "gallery-sheet-header"
                        width: 420
                        symbol: "gearshape.fill"
                        tint: VeskPalette.indigo
                        title: "Proxy group override"
                        subtitle: "Choose how this group selects its member; the profile stays unchanged."
                    }
                    VeskStrokedPanel {
                        objectName: "gallery-stroked-panel"
                        width: 420
                        tint: VeskPalette.orange
                        contentItem: Text {
                            text: "Importing 2 of 5 profiles"
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.callout)
                        }
                    }
                }
                Card {
                    title: "Badges and beacons"
                    Row {
                        spacing: 4
                        Repeater {
                            model: gallery.proxies
                            Row {
                                required property var modelData
                                spacing: 2
                                VeskRegionCode { name: modelData.name; reservesSlot: true; anchors.verticalCenter: parent.verticalCenter }
                                VeskProtocolBadge { type: modelData.type; anchors.verticalCenter: parent.verticalCenter }
                            }
                        }
                    }
                    Row {
                        spacing: 16
                        VeskStatusBeacon { objectName: "gallery-beacon-state"; size: 10
                            isConnected: gallery.connectionState === "connected"
                            isConnecting: gallery.connectionState === "connecting"
                            isFailed: gallery.connectionState === "failed" }
                        VeskStatusBeacon { size: 10; isConnected: true }
                        VeskStatusBeacon { size: 10; isConnecting: true }
                        VeskStatusBeacon { size: 10; isFailed: true }
                        VeskStatusBeacon { size: 10 }
                        Text {
                            objectName: "gallery-status-title"
                            text: gallery.model && gallery.model.statusBadgeTitle ? gallery.model.statusBadgeTitle : ""
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.body, Font.DemiBold)
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        VeskCountBadge { count: 12345; anchors.verticalCenter: parent.verticalCenter }
                        VeskCountBadge { count: -7; anchors.verticalCenter: parent.verticalCenter }
                    }
                }
                Card {
                    title: "Glass"
                    Row {
                        spacing: 10
                        VeskGlassCapsuleButton { objectName: "gallery-capsule-add"; text: "Add Profile" }
                        VeskGlassCapsuleButton { objectName: "gallery-capsule-disabled"; text: "Details"; enabled: false }
                        VeskSegmentedPicker {
                            objectName: "gallery-count-picker"
                            controlSize: 1
                            selection: "all"
                            options: [{ value: "all", title: "All 12" }, { value: "proxy", title: "Proxy 7" },
                                      { value: "direct", title: "Direct 5" }]
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                    Item {
                        width: 420
                        height: trafficCard.height
                        VeskGlassSurface { anchors.fill: parent; radius: 14 }
                        Column {
                            id: trafficCard
                            width: parent.width
                            padding: 12
                            spacing: 8
                            Row {
                                spacing: 18
                                VeskProgressButtonLabel { title: "1.2 MB/s"; systemImage: "arrow.down.circle"; pixelSize: VeskType.callout }
                                VeskProgressButtonLabel { title: "86 KB/s"; systemImage: "arrow.up.circle"; pixelSize: VeskType.callout }
                            }
                            VeskTrafficMiniGraph {
                                objectName: "gallery-traffic-graph"
                                width: 396
                                graphHeight: 56
                                downloadSamples: gallery.model && gallery.model.downloadSamples ? gallery.model.downloadSamples : []
                                uploadSamples: gallery.model && gallery.model.uploadSamples ? gallery.model.uploadSamples : []
                            }
                        }
                    }
                }
                Card {
                    title: "Form rows and motion"
                    VeskGlassFormSection {
                        width: 420
                        header: "General"
                        footer: "Corvane starts in the tray when you log in."
                        VeskRowToggle { objectName: "gallery-toggle-login"; label: "Open at login"; checked: true }
                        VeskRowToggle { objectName: "gallery-toggle-dock"; label: "Show in taskbar" }
                        VeskRowLabeledContent { label: "Version"; value: "1.4 (208)" }
                    }
                    Row {
                        spacing: 16
                        VeskDisclosureChevron { objectName: "gallery-chevron-collapsed"; isExpanded: false }
                        VeskDisclosureChevron { objectName: "gallery-chevron-expanded"; isExpanded: true }
                        VeskPressableButton {
                            objectName: "gallery-pressable"
                            contentItem: Text { text: "Pressable row"; color: VeskPalette.accent; font: VeskType.font(VeskType.body) }
                        }
                    }
                }
            }
        }
    }
}
