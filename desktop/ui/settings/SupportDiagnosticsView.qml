import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// The support diagnostics page: the tunnel's state with the way to the
// connections, one connectivity check followed stage by stage with its
// verdict, the node inventory and the diagnostic log, and the support
// report saved where the user chooses. Embedded (the settings' Privacy &
// Diagnostics tab) it is two form sections, "Diagnostics" and "Support
// report"; standalone it is a scrolling page led by the live card.
Item {
    id: page
    property bool isEmbedded: true
    // The diagnostics controller, the model (state and status texts) and
    // the log viewer's model.
    property var diagnostics: ({})
    property var tunnel: ({})
    property var logViewer: null
    // The node inventory sheet (its creator closes it by clearing
    // isInventoryPresented).
    property Component inventorySheet: null
    property bool isInventoryPresented: false
    property bool isLogViewerPresented: false
    property bool showsReportContents: false

    readonly property bool isFormSection: isEmbedded
    readonly property bool running: diagnostics.isRunning === true
    readonly property bool hasReport: diagnostics.hasReport === true
    readonly property bool creatingReport: diagnostics.isCreatingReport === true
    readonly property string tunnelState: tunnel && tunnel.state ? tunnel.state : ""
    readonly property string statusTitle: tunnel && tunnel.statusBadgeTitle ? tunnel.statusBadgeTitle : ""
    readonly property string statusDetail: tunnel && tunnel.statusDetailText ? tunnel.statusDetailText : ""
    readonly property var includedItems: [
        VeskText.get("App, build, macOS, and Apple silicon version"),
        VeskText.get("Connection, engine, and routing state"),
        VeskText.get("Profile item counts and aggregate traffic totals"),
        VeskText.get("Fixed aggregate provider error counters when available"),
        VeskText.get("Up to 128 fixed lifecycle event codes")]
    readonly property var omittedItems: [
        VeskText.get("Profile names, YAML, subscription URLs, and credentials"),
        VeskText.get("Source and destination addresses"),
        VeskText.get("Rule payloads, proxy chains, and account identifiers")]

    function startDiagnostics() {
        if (diagnostics && typeof diagnostics.startDiagnostics === "function")
            diagnostics.startDiagnostics()
    }
    function createReport() {
        if (!creatingReport && diagnostics && typeof diagnostics.exportDiagnosticReport === "function")
            diagnostics.exportDiagnosticReport()
    }
    function showNodeInventory() {
        isInventoryPresented = inventorySheet !== null
    }
    function showLogs() {
        isLogViewerPresented = true
        if (logViewer && typeof logViewer.open === "function")
            logViewer.open()
    }

    objectName: isEmbedded ? "support-diagnostics-embedded" : "support-diagnostics-standalone"
    width: parent ? parent.width : implicitWidth
    implicitWidth: 720
    implicitHeight: isEmbedded ? embedded.implicitHeight : 600

    // ----- embedded: two sections of the enclosing form -----
    Column {
        id: embedded
        visible: page.isEmbedded
        width: page.width
        spacing: 20
        VeskGlassFormSection {
            objectName: "settings-diagnostics"
            header: VeskText.get("Diagnostics")
            DiagnosticConnectionStatusRow {
                objectName: "diagnostics-status-row"
                state: page.tunnelState
                title: page.statusTitle
                detail: page.statusDetail
            }
            Item {
                objectName: "diagnostics-run-row"
                implicitHeight: Math.max(runTexts.implicitHeight, 28)
                Column {
                    id: runTexts
                    anchors.left: parent.left
                    anchors.right: runControl.left
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: VeskText.get("Live Connectivity Diagnostics")
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.body)
                    }
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: VeskText.get("Real-time inspection of tunnel adapter, Fake-IP DNS, and outbound TLS path.")
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.caption)
                    }
                }
                Item {
                    id: runControl
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: page.running ? 20 : runButton.implicitWidth
                    height: runButton.implicitHeight
                    VeskSpinner {
                        objectName: "diagnostics-run-spinner"
                        visible: page.running
                        anchors.centerIn: parent
                        size: 16
                    }
                    VeskBorderedButton {
                        id: runButton
                        objectName: page.hasReport ? "rerun-diagnostics" : "run-diagnostics"
                        visible: !page.running
                        anchors.right: parent.right
                        text: VeskText.get(page.hasReport ? "Re-run Diagnostics" : "Run Diagnostics")
                        onClicked: page.startDiagnostics()
                    }
                }
            }
            DiagnosticStageList {
                visible: page.running || page.hasReport
                rows: page.diagnostics.stageRows || []
            }
            DiagnosticResultsView {
                visible: page.hasReport
                diagnostics: page.diagnostics
            }
            Item {
                objectName: "diagnostics-inventory-row"
                visible: page.diagnostics.hasNodeInventory === true
                implicitHeight: Math.max(inventoryTexts.implicitHeight, 28)
                Column {
                    id: inventoryTexts
                    anchors.left: parent.left
                    anchors.right: showInventory.left
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: VeskText.get("Node inventory & providers")
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.body)
                    }
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: VeskText.get("For troubleshooting subscription parsing or protocol support.")
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.caption)
                    }
                }
                VeskBorderedButton {
                    id: showInventory
                    objectName: "show-node-inventory"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: VeskText.get("Show…")
                    onClicked: page.showNodeInventory()
                }
            }
            Item {
                objectName: "diagnostics-logs-row"
                implicitHeight: Math.max(logTexts.implicitHeight, 28)
                Column {
                    id: logTexts
                    anchors.left: parent.left
                    anchors.right: viewLogs.left
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 2
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: VeskText.get("Logs")
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.body)
                    }
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: VeskText.get("What Corvane and its network extension recorded on this Mac.")
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.caption)
                    }
                }
                VeskBorderedButton {
                    id: viewLogs
                    objectName: "view-logs"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: VeskText.get("View Logs…")
                    onClicked: page.showLogs()
                }
            }
        }
        VeskGlassFormSection {
            objectName: "settings-support-report"
            header: VeskText.get("Support report")
            Item {
                objectName: "diagnostics-export-row"
                implicitHeight: Math.max(exportNote.implicitHeight, 28)
                Text {
                    id: exportNote
                    anchors.left: parent.left
                    anchors.right: embeddedExport.left
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    wrapMode: Text.Wrap
                    text: VeskText.get("Maximum 64 KiB. Review the file before sharing it.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.body)
                }
                DiagnosticExportButton {
                    id: embeddedExport
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    isWorking: page.creatingReport
                    onClicked: page.createReport()
                }
            }
            DiagnosticStatusLine {
                visible: text.length > 0
                text: page.diagnostics.statusMessage || ""
                isError: page.diagnostics.statusIsError === true
            }
            Column {
                objectName: "diagnostics-report-contents"
                spacing: 8
                VeskPressableButton {
                    objectName: "diagnostics-report-contents-toggle"
                    width: parent.width
                    Accessible.name: contentsTitle.text
                    onClicked: page.showsReportContents = !page.showsReportContents
                    contentItem: Row {
                        spacing: 8
                        VeskDisclosureChevron {
                            anchors.verticalCenter: parent.verticalCenter
                            isExpanded: page.showsReportContents
                        }
                        Text {
                            id: contentsTitle
                            anchors.verticalCenter: parent.verticalCenter
                            text: VeskText.get("What the report contains")
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.body)
                        }
                    }
                }
                Column {
                    visible: page.showsReportContents
                    x: 20
                    width: parent.width - x
                    spacing: 6
                    Repeater {
                        model: page.includedItems.length
                        DiagnosticItemLabel {
                            required property int index
                            objectName: "diagnostics-included-item"
                            width: parent.width
                            symbol: "checkmark.circle.fill"
                            tint: VeskPalette.readable(VeskPalette.green)
                            text: page.includedItems[index]
                        }
                    }
                    Repeater {
                        model: page.omittedItems.length
                        DiagnosticItemLabel {
                            required property int index
                            objectName: "diagnostics-omitted-item"
                            width: parent.width
                            symbol: "minus.circle"
                            tint: VeskPalette.secondaryLabel
                            text: page.omittedItems[index]
                        }
                    }
                }
            }
        }
    }

    // ----- standalone: a page of its own, at most 720 points wide -----
    Flickable {
        id: standalone
        visible: !page.isEmbedded
        anchors.fill: parent
        contentWidth: width
        contentHeight: standaloneColumn.implicitHeight + 44
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        T.ScrollBar.vertical: T.ScrollBar {
            policy: T.ScrollBar.AsNeeded
            contentItem: Rectangle {
                implicitWidth: 6
                radius: 3
                color: VeskPalette.alpha(VeskPalette.secondaryLabel, 0.5)
            }
        }
        Column {
            id: standaloneColumn
            width: Math.min(720, standalone.width - 40)
            x: Math.round((standalone.width - width) / 2)
            y: 20
            spacing: 20
            Column {
                width: parent.width
                spacing: 4
                Text {
                    objectName: "diagnostics-page-title"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: VeskText.get("Diagnostics")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.largeTitle - 4, Font.DemiBold)
                    Accessible.role: Accessible.Heading
                }
                Text {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: VeskText.get("Inspect end-to-end network health or generate a bounded support report.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption)
                }
            }
            VeskPanel {
                width: parent.width
                padding: 16
                contentItem: LiveDiagnosticsCard {
                    diagnostics: page.diagnostics
                    state: page.tunnelState
                    statusTitle: page.statusTitle
                    statusDetail: page.statusDetail
                }
            }
            VeskPanel {
                objectName: "diagnostics-export-panel"
                width: parent.width
                padding: 16
                contentItem: Item {
                    implicitHeight: Math.max(exportTexts.implicitHeight, standaloneExport.implicitHeight)
                    Column {
                        id: exportTexts
                        anchors.left: parent.left
                        anchors.right: standaloneExport.left
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4
                        Text {
                            width: parent.width
                            text: VeskText.get("Support report")
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.subheadline, Font.DemiBold)
                        }
                        Text {
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: VeskText.get("Maximum 64 KiB. Review the file before sharing it.")
                            color: VeskPalette.secondaryText
                            font: VeskType.font(VeskType.caption)
                        }
                    }
                    DiagnosticExportButton {
                        id: standaloneExport
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        prominent: true
                        systemImage: "square.and.arrow.up"
                        isWorking: page.creatingReport
                        onClicked: page.createReport()
                    }
                }
            }
            DiagnosticStatusLine {
                visible: text.length > 0
                width: parent.width
                text: page.diagnostics.statusMessage || ""
                isError: page.diagnostics.statusIsError === true
                pixelSize: VeskType.callout
            }
            DiagnosticReportContentsBlock {
                width: parent.width
                title: VeskText.get("Included")
                items: page.includedItems
                symbol: "checkmark.circle.fill"
                tint: VeskPalette.readable(VeskPalette.green)
            }
            DiagnosticReportContentsBlock {
                width: parent.width
                title: VeskText.get("Always omitted")
                items: page.omittedItems
                symbol: "minus.circle"
                tint: VeskPalette.secondaryLabel
            }
        }
    }

    // The page's two sheets, over the whole window.
    T.Popup {
        objectName: "log-viewer-sheet"
        parent: T.Overlay.overlay
        modal: true
        visible: page.isLogViewerPresented
        onClosed: page.isLogViewerPresented = false
        x: parent ? Math.round((parent.width - width) / 2) : 0
        y: parent ? Math.round((parent.height - height) / 2) : 0
        width: parent ? Math.min(900, Math.max(Math.min(760, parent.width), parent.width - 40)) : 760
        height: parent ? Math.min(760, Math.max(Math.min(480, parent.height), parent.height - 40)) : 600
        padding: 0
        background: Rectangle { radius: 12; color: VeskPalette.windowBackground; border.width: 1; border.color: VeskPalette.separator }
        contentItem: Loader {
            active: page.isLogViewerPresented
            focus: true
            sourceComponent: DiagnosticLogViewer {
                focus: true
                model: page.logViewer
                onDone: page.isLogViewerPresented = false
            }
        }
    }
    T.Popup {
        objectName: "node-inventory-sheet"
        parent: T.Overlay.overlay
        modal: true
        visible: page.isInventoryPresented && page.inventorySheet !== null
        onClosed: page.isInventoryPresented = false
        x: parent ? Math.round((parent.width - width) / 2) : 0
        y: parent ? Math.round((parent.height - height) / 2) : 0
        width: parent ? Math.min(900, Math.max(Math.min(680, parent.width), parent.width - 40)) : 680
        height: parent ? Math.min(760, Math.max(Math.min(480, parent.height), parent.height - 40)) : 600
        padding: 0
        background: Rectangle { radius: 12; color: VeskPalette.windowBackground; border.width: 1; border.color: VeskPalette.separator }
        contentItem: Loader {
            active: page.isInventoryPresented
            focus: true
            sourceComponent: page.inventorySheet
        }
    }
}
