import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Settings

// The About page: the brand, name and version with its release channel,
// the build and release date, the links, software updates, the uninstall
// (its sheet asks first and tells what happened), and the way to the
// open-source notices, which open in a sheet of their own.
Item {
    id: page
    // The build data: { displayName, version, build, releaseChannel,
    // releaseTimestamp }; a missing or empty value shows its fallback.
    property var buildInfo: ({})
    // The software updater (absent: this build has no update feed) and the
    // uninstall controller.
    property var updater: null
    property var uninstaller: ({})
    property bool isLicensesPresented: false

    readonly property string displayName: SettingsLogic.infoString(buildInfo.displayName, "Corvane")
    readonly property string version: SettingsLogic.infoString(buildInfo.version, "1.0")
    readonly property string build: SettingsLogic.infoString(buildInfo.build, "1")
    readonly property var channel: SettingsLogic.releaseChannel(SettingsLogic.infoString(buildInfo.releaseChannel, "development"))

    function act(owner, name, args) {
        if (owner && typeof owner[name] === "function")
            owner[name].apply(owner, args)
    }

    objectName: "about-page-content"
    Accessible.name: VeskText.get("About Corvane")

    component LinkRow: VeskPressableButton {
        id: link
        property string title
        property string symbol
        property string address
        implicitHeight: 24
        T.ToolTip.text: address
        Accessible.name: title
        onClicked: Qt.openUrlExternally(address)
        contentItem: Item {
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                VeskSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: link.symbol
                    color: VeskPalette.primaryText
                    size: 15
                    width: 15
                    height: 15
                }
                Text {
                    text: link.title
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.body)
                }
            }
            VeskSymbol {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                name: "arrow.up.right.square"
                color: VeskPalette.mutedText
                size: 12
                width: 12
                height: 12
            }
        }
    }

    VeskGlassForm {
        anchors.fill: parent
        VeskGlassFormSection {
            Column {
                objectName: "about-header"
                spacing: 8
                topPadding: 8
                bottomPadding: 8
                Accessible.name: page.displayName
                CorvaneBrandTile {
                    anchors.horizontalCenter: parent.horizontalCenter
                    size: 72
                    isActive: true
                }
                Text {
                    objectName: "about-name"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: page.displayName
                    color: VeskPalette.primaryText
                    font: VeskType.font(22, Font.DemiBold)
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: VeskText.get("Every connection, on your terms.")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.headline)
                }
                Text {
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: VeskText.get("Corvane routes this computer's traffic by your profile's rules, directly or through the servers you choose.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.body)
                }
            }
        }
        VeskGlassFormSection {
            Item {
                implicitHeight: 24
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: VeskText.get("Version")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.body)
                }
                Row {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: badgeRow.implicitWidth + 16
                        height: badgeRow.implicitHeight + 8
                        radius: height / 2
                        color: VeskPalette.chipFill
                        Row {
                            id: badgeRow
                            anchors.centerIn: parent
                            spacing: 4
                            Rectangle {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 6
                                height: 6
                                radius: 3
                                color: VeskPalette.signal(page.channel.colour)
                            }
                            Text {
                                objectName: "about-release-channel"
                                text: page.channel.text
                                color: VeskPalette.secondaryText
                                font: VeskType.font(VeskType.caption, Font.Medium)
                            }
                        }
                    }
                    TextEdit {
                        objectName: "about-version"
                        anchors.verticalCenter: parent.verticalCenter
                        readOnly: true
                        selectByMouse: true
                        text: page.version
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.body)
                    }
                }
            }
            Item {
                implicitHeight: 24
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: VeskText.get("Build")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.body)
                }
                TextEdit {
                    objectName: "about-release-build"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    readOnly: true
                    selectByMouse: true
                    text: page.build
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.body)
                }
            }
            VeskRowLabeledContent {
                objectName: "about-release-date"
                label: VeskText.get("Release date")
                value: SettingsLogic.releaseDateText(SettingsLogic.infoString(page.buildInfo.releaseTimestamp, ""))
            }
        }
        VeskGlassFormSection {
            header: VeskText.get("Learn More")
            LinkRow {
                objectName: "about-link-website"
                title: VeskText.get("Corvane Website")
                symbol: "globe"
                address: VeskLinks.website
            }
            LinkRow {
                objectName: "about-link-release-notes"
                title: VeskText.get("What's New in This Version")
                symbol: "list.bullet"
                address: VeskLinks.releaseNotes(page.version)
            }
            LinkRow {
                objectName: "about-link-releases"
                title: VeskText.get("Release History")
                symbol: "arrow.triangle.2.circlepath"
                address: VeskLinks.releases
            }
            LinkRow {
                objectName: "about-link-privacy"
                title: VeskText.get("Privacy Policy")
                symbol: "shield.fill"
                address: VeskLinks.privacy
            }
            LinkRow {
                objectName: "about-link-support"
                title: VeskText.get("Support & Feedback")
                symbol: "questionmark.circle"
                address: VeskLinks.support
            }
        }
        VeskGlassFormSection {
            objectName: "about-updates"
            header: VeskText.get("Software Updates")
            // When the last check was (or whether checks run by themselves).
            footer: page.updater && page.updater.statusText
                ? page.updater.statusText
                : VeskText.get("This build has no update feed. Updates come with your package manager.")
            Text {
                objectName: "about-update-version-line"
                text: VeskText.format("Version %@ (Build %@)", [page.version, page.build])
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.subheadline, Font.Medium)
            }
            SettingsToggleRow {
                objectName: "automatic-update-checks-toggle"
                enabled: page.updater !== null
                label: VeskText.get("Automatically check for updates")
                value: page.updater ? page.updater.automaticallyChecksForUpdates === true : false
                write: v => { if (page.updater) page.updater.automaticallyChecksForUpdates = v }
            }
            Item {
                readonly property bool installing: page.updater !== null && page.updater.isInstalling === true
                readonly property bool installFailed: page.updater !== null && page.updater.installPhase === "failed"
                implicitHeight: Math.max(28, updateStatus.implicitHeight)
                VeskSpinner {
                    id: updateSpinner
                    visible: parent.installing || (page.updater !== null && page.updater.isChecking === true)
                    size: 12
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    id: updateStatus
                    objectName: "about-update-status"
                    x: updateSpinner.visible ? updateSpinner.width + 6 : 0
                    width: parent.width - x - updateButtons.width - 12
                    anchors.verticalCenter: parent.verticalCenter
                    wrapMode: Text.Wrap
                    text: !page.updater ? VeskText.get("Updates are not configured")
                        : (page.updater.installStatusText || "").length > 0 ? page.updater.installStatusText
                        : page.updater.isChecking ? VeskText.get("Checking for updates…")
                        : (page.updater.availableVersion || "").length > 0
                            ? VeskText.format("Version %@ is available", [page.updater.availableVersion])
                            : VeskText.get("Corvane is up to date")
                    color: parent.installFailed ? VeskPalette.readable(VeskPalette.red) : VeskPalette.primaryText
                    font: VeskType.font(VeskType.body)
                }
                Row {
                    id: updateButtons
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8
                    VeskBorderedButton {
                        objectName: "install-update-button"
                        visible: page.updater !== null && (page.updater.availableVersion || "").length > 0
                                 && page.updater.installPhase !== "installed"
                        enabled: !parent.parent.installing
                        prominent: true
                        text: VeskText.get("Install Update")
                        onClicked: page.act(page.updater, "installAvailableUpdate", [])
                    }
                    VeskBorderedButton {
                        objectName: "check-for-updates-button"
                        enabled: page.updater !== null && page.updater.canCheckForUpdates === true
                                 && !parent.parent.installing
                        text: VeskText.get("Check Now")
                        onClicked: page.act(page.updater, "checkForUpdates", [])
                    }
                }
            }
            // A failed install's own words of the package tool, folded
            // away under Details: the line above says it in the user's
            // language.
            Column {
                id: updateFailureDetails
                objectName: "about-update-failure-details"
                property bool expanded: false
                readonly property string details: page.updater && page.updater.installPhase === "failed"
                                                  ? (page.updater.installFailureDetails || "") : ""
                visible: details.length > 0
                onDetailsChanged: if (details.length === 0) expanded = false
                spacing: 4
                Row {
                    objectName: "about-update-failure-details-toggle"
                    spacing: 6
                    VeskDisclosureChevron {
                        anchors.verticalCenter: parent.verticalCenter
                        isExpanded: updateFailureDetails.expanded
                    }
                    Text {
                        text: VeskText.get("Details")
                        color: VeskPalette.accent
                        font: VeskType.font(VeskType.caption)
                        TapHandler { onTapped: updateFailureDetails.expanded = !updateFailureDetails.expanded }
                    }
                }
                TextEdit {
                    objectName: "about-update-failure-details-text"
                    visible: updateFailureDetails.expanded
                    width: updateFailureDetails.parent ? updateFailureDetails.parent.width : 0
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    text: updateFailureDetails.details
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption, Font.Normal, true)
                }
            }
        }
        VeskGlassFormSection {
            objectName: "about-uninstall-section"
            footer: VeskText.get("Removes the network extensions and their configurations, which moving the app to the Trash leaves behind.")
            VeskPressableButton {
                objectName: "about-uninstall"
                implicitHeight: 24
                enabled: page.uninstaller.isConfirming !== true
                Accessible.name: VeskText.get("Uninstall Corvane…")
                onClicked: page.act(page.uninstaller, "requestUninstall", [])
                contentItem: Row {
                    spacing: 8
                    VeskSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "trash"
                        size: 15
                        width: 15
                        height: 15
                        color: VeskPalette.readable(VeskPalette.red)
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: VeskText.get("Uninstall Corvane…")
                        color: VeskPalette.readable(VeskPalette.red)
                        font: VeskType.font(VeskType.body)
                    }
                }
            }
        }
        VeskGlassFormSection {
            VeskPressableButton {
                objectName: "about-open-licenses"
                implicitHeight: 24
                Accessible.name: VeskText.get("Open-Source Licenses")
                onClicked: page.isLicensesPresented = true
                contentItem: Item {
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: VeskText.get("Open-Source Licenses")
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.body)
                    }
                    VeskSymbol {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        name: "chevron.right"
                        color: VeskPalette.mutedText
                        size: 12
                        width: 12
                        height: 12
                    }
                }
            }
            Column {
                objectName: "about-footer"
                topPadding: 16
                spacing: 8
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: VeskText.get("Made by the Corvane team. Quietly in the tray.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.callout)
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: VeskText.get("Native desktop app")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption)
                }
            }
        }
    }

    // The notices sheet: a new browser each time, closed by Done (or
    // Return).
    SettingsSheetPopup {
        id: sheet
        objectName: "about-licenses-sheet"
        visible: page.isLicensesPresented
        onClosed: page.isLicensesPresented = false
        width: parent ? Math.min(900, Math.max(760, parent.width - 40)) : 760
        height: parent ? Math.min(760, Math.max(480, parent.height - 40)) : 600
        contentItem: Column {
            Loader {
                width: sheet.width
                height: sheet.height - 1 - doneBar.height
                active: sheet.visible
                sourceComponent: ThirdPartyLicensesView {}
            }
            Rectangle { width: sheet.width; height: 1; color: VeskPalette.separator }
            Item {
                id: doneBar
                width: sheet.width
                height: done.height + 24
                T.Button {
                    id: done
                    objectName: "licenses-done"
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    implicitWidth: doneLabel.implicitWidth + 28
                    implicitHeight: 28
                    text: VeskText.get("Done")
                    onClicked: page.isLicensesPresented = false
                    Keys.onReturnPressed: clicked()
                    background: Rectangle { radius: 6; color: VeskPalette.accent }
                    contentItem: Text {
                        id: doneLabel
                        text: done.text
                        color: "white"
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        font: VeskType.font(VeskType.body, Font.Medium)
                    }
                }
            }
        }
    }
    // The uninstall sheet: open while the controller says so; it cannot
    // be dismissed while a run lasts.
    SettingsSheetPopup {
        id: uninstallSheet
        objectName: "uninstall-sheet-popup"
        visible: page.uninstaller.isConfirming === true
        closePolicy: T.Popup.NoAutoClose
        focus: true
        // Escape and Return reach the sheet.
        onOpened: uninstallContent.forceActiveFocus()
        width: parent ? Math.min(680, Math.max(460, Math.min(520, parent.width - 40))) : 520
        height: uninstallContent.implicitHeight
        contentItem: AppUninstallSheet {
            id: uninstallContent
            uninstaller: page.uninstaller
        }
    }
}
