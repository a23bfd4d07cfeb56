import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Settings
import Corvane.Window

// The Privacy & Diagnostics tab: what the privacy disclosure promises (it
// is accepted in the main window), and the support diagnostics: one
// connectivity check with its four stages and verdict, and the diagnostic
// report saved for a support request.
VeskGlassForm {
    id: tab
    property var view
    readonly property var diagnostics: view.diagnosticsSource
    readonly property bool running: diagnostics.isRunning === true
    readonly property bool accepted: !!tab.view.value("hasAcceptedPrivacyDisclosure", false)
    // The sheets this page presents: the full privacy disclosure and the
    // diagnostic log; both start closed each time the tab is shown.
    property bool showsCommitments: false
    property bool showsLogs: false

    objectName: "settings-privacy-form"
    title: VeskEnvironment.localized("Privacy & Diagnostics")

    VeskGlassFormSection {
        objectName: "settings-privacy-disclosure"
        header: VeskEnvironment.localized("Privacy")
        Item {
            id: commitments
            width: parent ? parent.width : 0
            height: Math.max(26, commitmentTexts.implicitHeight) + 4
            Accessible.role: Accessible.Grouping
            Accessible.name: VeskEnvironment.localized("Privacy commitments")
            VeskIconTile {
                id: commitmentsTile
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                symbol: "lock.shield"
                color: VeskPalette.blue
                size: 26
            }
            Column {
                id: commitmentTexts
                anchors.left: commitmentsTile.right
                anchors.leftMargin: 12
                anchors.right: consentStatus.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Text {
                    objectName: "privacy-commitments-title"
                    width: parent.width
                    text: VeskEnvironment.localized("Privacy commitments")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.body)
                }
                Text {
                    objectName: "settings-privacy-summary"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: VeskEnvironment.localized("Privacy commitments summary")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption)
                }
            }
            Row {
                id: consentStatus
                anchors.right: showCommitments.left
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                objectName: tab.accepted ? "privacy-consent-accepted" : "privacy-consent-missing"
                VeskSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    visible: tab.accepted
                    name: "checkmark"
                    color: VeskPalette.readable(VeskPalette.green)
                    size: 13
                    width: 13
                    height: 13
                }
                Text {
                    objectName: "privacy-consent-status"
                    anchors.verticalCenter: parent.verticalCenter
                    text: VeskEnvironment.localized(tab.accepted ? "Accepted" : "Not accepted")
                    color: tab.accepted ? VeskPalette.primaryText : VeskPalette.secondaryText
                    font: VeskType.font(VeskType.callout)
                }
            }
            VeskBorderedButton {
                id: showCommitments
                objectName: "privacy-commitments-show"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: VeskEnvironment.localized("Show…")
                onClicked: tab.showsCommitments = true
            }
            // The page's two sheets, over the whole window.
            T.Popup {
                id: logsSheet
                objectName: "log-viewer-sheet"
                parent: T.Overlay.overlay
                modal: true
                visible: tab.showsLogs
                onClosed: tab.showsLogs = false
                x: parent ? Math.round((parent.width - width) / 2) : 0
                y: parent ? Math.round((parent.height - height) / 2) : 0
                width: parent ? Math.min(900, Math.max(Math.min(760, parent.width), parent.width - 40)) : 760
                height: parent ? Math.min(760, Math.max(Math.min(480, parent.height), parent.height - 40)) : 600
                padding: 0
                background: Rectangle { radius: 12; color: VeskPalette.windowBackground; border.width: 1; border.color: VeskPalette.separator }
                contentItem: Loader {
                    active: tab.showsLogs
                    focus: true
                    sourceComponent: DiagnosticLogViewer {
                        focus: true
                        model: tab.view.logViewerSource
                        onDone: tab.showsLogs = false
                    }
                }
            }
            T.Popup {
                id: commitmentsSheet
                objectName: "privacy-commitments-sheet"
                parent: T.Overlay.overlay
                modal: true
                visible: tab.showsCommitments
                onClosed: tab.showsCommitments = false
                x: parent ? Math.round((parent.width - width) / 2) : 0
                y: parent ? Math.round((parent.height - height) / 2) : 0
                width: parent ? Math.min(900, Math.max(Math.min(560, parent.width), parent.width - 40)) : 680
                height: parent ? Math.min(760, Math.max(Math.min(480, parent.height), parent.height - 40)) : 600
                padding: 0
                background: Rectangle { radius: 12; color: VeskPalette.windowBackground; border.width: 1; border.color: VeskPalette.separator }
                contentItem: Loader {
                    active: tab.showsCommitments
                    sourceComponent: PrivacyDisclosureView {
                        model: tab.view.model
                        isOnboarding: false
                        isSheet: true
                        onDone: tab.showsCommitments = false
                    }
                }
            }
        }
    }
    VeskGlassFormSection {
        objectName: "settings-diagnostics"
        header: VeskEnvironment.localized("Diagnostics")
        footer: VeskEnvironment.localized("The check resolves one name and opens one direct and one proxied HTTPS connection. The report holds no profile, node address or traffic content.")
        Column {
            spacing: 10
            Item {
                width: parent.width
                height: 28
                Text {
                    objectName: "diagnostics-verdict"
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.left: parent.left
                    anchors.right: runButton.left
                    anchors.rightMargin: 8
                    elide: Text.ElideRight
                    text: tab.running ? VeskEnvironment.localized("Checking the connection…")
                                      : (tab.diagnostics.verdictTitle || VeskEnvironment.localized("Not checked yet"))
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.body, Font.DemiBold)
                }
                VeskBorderedButton {
                    id: runButton
                    objectName: "run-diagnostics-button"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "gauge.with.dots.needle.67percent"
                    text: VeskEnvironment.localized("Run Diagnostics")
                    enabled: !tab.running
                    onClicked: tab.view.act(tab.diagnostics, "runDiagnostics", [])
                }
            }
            Text {
                objectName: "diagnostics-explanation"
                visible: !tab.running && text.length > 0
                width: parent.width
                wrapMode: Text.Wrap
                text: tab.diagnostics.verdictExplanation || ""
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.callout)
            }
            // While the check runs (it can take half a minute): the four
            // stages, the finished ones ticked, the running one spinning.
            Repeater {
                model: tab.running ? ["tunnel", "dns", "domestic", "proxy"] : []
                Row {
                    required property string modelData
                    required property int index
                    readonly property int stage: index + 1
                    readonly property int current: tab.diagnostics.currentStage || 0
                    objectName: "diagnostics-progress-" + modelData
                    spacing: 8
                    Item {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 13
                        height: 13
                        VeskSpinner {
                            objectName: "diagnostics-progress-spinner"
                            visible: parent.parent.stage === parent.parent.current
                            anchors.centerIn: parent
                            size: 12
                        }
                        VeskSymbol {
                            visible: parent.parent.stage !== parent.parent.current
                            anchors.fill: parent
                            name: parent.parent.stage < parent.parent.current ? "checkmark" : "circle"
                            color: parent.parent.stage < parent.parent.current ? VeskPalette.secondaryText
                                                                              : VeskPalette.alpha(VeskPalette.mutedText, 0.45)
                            size: 13
                        }
                    }
                    Text {
                        text: VeskEnvironment.localized({ tunnel: "Tunnel", dns: "DNS", domestic: "Direct connection",
                                                          proxy: "Proxied connection" }[modelData])
                        color: parent.stage <= parent.current ? VeskPalette.primaryText : VeskPalette.mutedText
                        font: VeskType.font(VeskType.callout, Font.Medium)
                    }
                }
            }
            Repeater {
                model: tab.running ? [] : (tab.diagnostics.stages || [])
                Row {
                    required property var modelData
                    objectName: "diagnostics-stage-" + modelData.name
                    spacing: 8
                    readonly property string tone: modelData.status === "passed" ? "green"
                                                 : modelData.status === "warning" ? "orange" : "red"
                    VeskSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: modelData.status === "passed" ? "checkmark"
                            : modelData.status === "warning" ? "exclamationmark.triangle.fill" : "xmark.circle.fill"
                        color: VeskPalette.readable(VeskPalette.signal(parent.tone))
                        size: 13
                        width: 13
                        height: 13
                    }
                    Text {
                        text: VeskEnvironment.localized({ tunnel: "Tunnel", dns: "DNS", domestic: "Direct connection",
                                                          proxy: "Proxied connection" }[modelData.name] || modelData.name)
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.callout, Font.Medium)
                    }
                    Text {
                        text: modelData.detail || ""
                        color: VeskPalette.mutedText
                        font: VeskType.font(VeskType.callout)
                    }
                }
            }
            Item {
                width: parent.width
                height: 28
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.left: parent.left
                    anchors.right: viewLogs.left
                    anchors.rightMargin: 8
                    elide: Text.ElideRight
                    text: VeskEnvironment.localized("Stays on this Mac. Copy only what you want to share.")
                    color: VeskPalette.mutedText
                    font: VeskType.font(VeskType.caption)
                }
                VeskBorderedButton {
                    id: viewLogs
                    objectName: "view-logs"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "doc.text.fill"
                    text: VeskEnvironment.localized("View Logs…")
                    onClicked: {
                        tab.showsLogs = true
                        if (tab.view.logViewerSource && typeof tab.view.logViewerSource.open === "function")
                            tab.view.logViewerSource.open()
                    }
                }
            }
            Item {
                width: parent.width
                height: 28
                Text {
                    objectName: "diagnostic-report-message"
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.left: parent.left
                    anchors.right: saveButton.left
                    anchors.rightMargin: 8
                    elide: Text.ElideMiddle
                    text: tab.diagnostics.reportMessage || ""
                    color: tab.diagnostics.reportMessageIsError === true ? VeskPalette.readable(VeskPalette.red)
                                                                         : VeskPalette.mutedText
                    font: VeskType.font(VeskType.caption)
                }
                VeskBorderedButton {
                    id: saveButton
                    objectName: "save-diagnostic-report-button"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "arrow.down.circle"
                    text: VeskEnvironment.localized("Save Diagnostic Report")
                    enabled: tab.diagnostics.isSavingReport !== true
                    onClicked: tab.view.act(tab.diagnostics, "saveDiagnosticReport", [])
                }
            }
        }
    }
}
