import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Settings

// The Privacy & Diagnostics tab: what the privacy disclosure promises (it
// is accepted in the main window), and the support diagnostics: one
// connectivity check with its four stages and verdict, and the diagnostic
// report saved for a support request.
VeskGlassForm {
    id: tab
    property var view
    readonly property var diagnostics: view.diagnosticsSource
    readonly property bool running: diagnostics.isRunning === true

    objectName: "settings-privacy-form"
    title: VeskEnvironment.localized("Privacy & Diagnostics")

    VeskGlassFormSection {
        objectName: "settings-privacy-disclosure"
        header: VeskEnvironment.localized("Privacy")
        footer: VeskEnvironment.localized(tab.view.value("hasAcceptedPrivacyDisclosure", false)
            ? "You accepted how Corvane handles network data." : "Review how network data is handled before continuing")
        Text {
            objectName: "settings-privacy-summary"
            wrapMode: Text.Wrap
            text: VeskEnvironment.localized("Profiles, network traffic and DNS requests are handled on this computer. Corvane never uploads them, and diagnostics leave it only when you export them yourself.")
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.body)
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
