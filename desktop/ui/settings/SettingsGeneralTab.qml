import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Settings

// The General tab: theme, language, taskbar entry, tray traffic and icon,
// launch at login, the automation section, and while the privacy
// disclosure is not accepted the lock notice.
VeskGlassForm {
    id: tab
    property var view

    objectName: "settings-general-form"
    title: VeskText.get("General")

    readonly property var appearanceSource: view.appearanceSource
    readonly property var languageSource: view.languageSource
    readonly property var dockSource: view.dockSource
    readonly property var trafficSource: view.trafficSource
    readonly property var iconSource: view.iconSource
    readonly property var startupSource: view.startupSource
    readonly property var automation: view.automationSource

    VeskGlassFormSection {
        header: VeskText.get("Appearance")
        footer: VeskText.get("Theme changes apply immediately and are remembered next time.")
        SettingsPickerRow {
            label: VeskText.get("Application theme")
            pickerName: "app-appearance-picker"
            options: [{ value: 0, title: VeskText.get("Follow System") },
                      { value: 1, title: VeskText.get("Light") },
                      { value: 2, title: VeskText.get("Dark") }]
            selection: tab.appearanceSource.preference !== undefined ? tab.appearanceSource.preference : 0
            onPicked: value => { tab.appearanceSource.preference = value }
        }
    }
    VeskGlassFormSection {
        header: VeskText.get("Language")
        footer: VeskText.get("Language changes apply immediately throughout Corvane.")
        SettingsPickerRow {
            label: VeskText.get("Application language")
            pickerName: "app-language-picker"
            options: [{ value: 0, title: VeskText.get("Follow System") },
                      { value: 1, title: "简体中文" }, { value: 2, title: "English" }]
            selection: tab.languageSource.preference !== undefined ? tab.languageSource.preference : 0
            onPicked: value => { tab.languageSource.preference = value }
        }
    }
    VeskGlassFormSection {
        header: VeskText.get("Dock")
        footer: VeskText.get("Keep Corvane in the menu bar only without a Dock icon. The main window can be reopened from the menu bar or by clicking the app icon.")
        SettingsToggleRow {
            objectName: "hide-dock-icon-toggle"
            label: VeskText.get("Hide Dock icon")
            value: tab.dockSource.isDockIconHidden === true
            write: v => { tab.dockSource.isDockIconHidden = v }
        }
    }
    VeskGlassFormSection {
        header: VeskText.get("Menu Bar")
        footer: VeskText.get("Display upload and download speeds next to the menu bar icon. Select an icon below.")
        SettingsToggleRow {
            objectName: "show-menubar-traffic-toggle"
            label: VeskText.get("Show real-time traffic in menu bar")
            value: tab.trafficSource.isEnabled === true
            write: v => { tab.trafficSource.isEnabled = v }
        }
        MenuBarIconPickerView {
            width: parent ? parent.width : 0
            controller: tab.iconSource
            isConnected: tab.view.value("state", "") === "connected"
        }
    }
    VeskGlassFormSection {
        header: VeskText.get("Startup")
        footer: VeskText.get("Automatically start Corvane when logging into macOS. If connected before quitting, it will automatically reconnect upon launch.")
        Column {
            spacing: 8
            SettingsToggleRow {
                objectName: "launch-at-login-toggle"
                width: parent.width
                label: VeskText.get("Launch at login")
                value: tab.startupSource.isLaunchAtLoginEnabled === true
                write: v => { tab.startupSource.isLaunchAtLoginEnabled = v }
            }
            VeskInlineMessage {
                objectName: "launch-at-login-message"
                readonly property bool needsApproval: tab.startupSource.serviceStatus === 2
                visible: needsApproval || (tab.startupSource.errorMessage || "").length > 0
                width: parent.width
                isCompact: true
                kind: needsApproval ? "warning" : "failure"
                text: needsApproval ? VeskText.get("Corvane requires approval in System Settings > General > Login Items & Extensions.")
                                    : (tab.startupSource.errorMessage || "")
            }
        }
    }
    VeskGlassFormSection {
        objectName: "settings-automation-section"
        header: VeskText.get("Automation")
        footer: VeskText.get("Shortcuts work while Corvane is running and do not require Accessibility access. Notifications are optional and never include profile names, addresses, or traffic details.")
        Column {
            id: automationRows
            spacing: 12
            readonly property bool shortcutsOn: tab.automation.shortcutsEnabled === true
            SettingsToggleRow {
                objectName: "global-shortcuts-toggle"
                width: parent.width
                label: VeskText.get("Global shortcuts")
                value: automationRows.shortcutsOn
                write: v => tab.view.act(tab.automation, "setShortcutsEnabled", [v])
            }
            Repeater {
                model: automationRows.shortcutsOn ? [
                    { action: "toggleConnection", title: QT_TR_NOOP("Connect or disconnect") },
                    { action: "ruleMode", title: QT_TR_NOOP("Rule mode") },
                    { action: "globalMode", title: QT_TR_NOOP("Global mode") },
                    { action: "directMode", title: QT_TR_NOOP("Direct mode") }] : []
                Column {
                    id: shortcutRow
                    required property var modelData
                    width: automationRows.width
                    spacing: 6
                    Item {
                        width: parent.width
                        height: 26
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: VeskText.get(shortcutRow.modelData.title)
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.body)
                        }
                        VeskGlassCapsuleButton {
                            objectName: "shortcut-" + shortcutRow.modelData.action
                            anchors.right: parent.right
                            implicitHeight: 26
                            text: ((tab.automation.shortcutKeys || {})[shortcutRow.modelData.action] || "") + "  ▾"
                            font: VeskType.font(VeskType.callout, Font.Normal, true)
                            Accessible.name: VeskText.get(shortcutRow.modelData.title)
                            onClicked: tab.view.act(tab.automation, "chooseShortcut", [shortcutRow.modelData.action])
                        }
                    }
                    ShortcutKeyChooser {
                        visible: tab.automation.choosingAction === shortcutRow.modelData.action
                        width: parent.width
                        automation: tab.automation
                        view: tab.view
                        action: shortcutRow.modelData.action
                        actionTitle: shortcutRow.modelData.title
                    }
                }
            }
            Row {
                objectName: "global-shortcut-status"
                // An open chooser says it itself.
                visible: automationRows.shortcutsOn && !tab.automation.choosingAction
                spacing: 6
                readonly property var line: SettingsLogic.shortcutStatus(tab.automation.shortcutState || "disabled",
                                                                         tab.automation.conflictKeyTitle || "")
                VeskSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: parent.line.symbol
                    color: VeskPalette.readable(VeskPalette.signal(parent.line.colour))
                    size: 13
                    width: 13
                    height: 13
                }
                Text {
                    text: parent.line.text
                    color: VeskPalette.mutedText
                    font: VeskType.font(VeskType.caption)
                }
            }
            // A Wayland session passes keys to the X server only while
            // one of its apps is in front: the shortcuts cannot be global.
            Row {
                objectName: "global-shortcuts-session-note"
                visible: tab.automation.shortcutsReachEveryApp === false
                width: parent.width
                spacing: 6
                VeskSymbol {
                    name: "exclamationmark.triangle.fill"
                    color: VeskPalette.readable(VeskPalette.orange)
                    size: 13
                    width: 13
                    height: 13
                }
                Text {
                    objectName: "global-shortcuts-session-note-text"
                    width: parent.width - 19
                    text: VeskText.get("In a Wayland session these shortcuts work only while an X11 app is in front. Log in with an X11 session to use them everywhere.")
                    color: VeskPalette.mutedText
                    font: VeskType.font(VeskType.caption)
                    wrapMode: Text.Wrap
                }
            }
            SettingsToggleRow {
                objectName: "connection-notifications-toggle"
                width: parent.width
                label: VeskText.get("Connection notifications")
                value: tab.automation.notificationsEnabled === true
                write: v => tab.view.act(tab.automation, "setConnectionNotificationsEnabled", [v])
            }
            SettingsToggleRow {
                objectName: "subscription-notifications-toggle"
                width: parent.width
                T.ToolTip.text: VeskText.get("Notify me when the subscription in use is about to expire or has little traffic left.")
                Accessible.description: T.ToolTip.text
                label: VeskText.get("Subscription alerts")
                value: tab.automation.subscriptionNotificationsEnabled === true
                write: v => tab.view.act(tab.automation, "setSubscriptionNotificationsEnabled", [v])
            }
            SettingsToggleRow {
                objectName: "proxy-switch-notifications-toggle"
                width: parent.width
                T.ToolTip.text: VeskText.get("Notify me when a group in Fastest or Failover mode moves to another node because the one in use stopped answering, or returns to the preferred node.")
                Accessible.description: T.ToolTip.text
                label: VeskText.get("Node switch alerts")
                value: tab.automation.proxySwitchNotificationsEnabled === true
                write: v => tab.view.act(tab.automation, "setProxySwitchNotificationsEnabled", [v])
            }
            Row {
                objectName: "notification-permission-line"
                spacing: 6
                readonly property var line: SettingsLogic.notificationPermission(
                    tab.automation.notificationPermission || "notRequested", tab.automation.notificationsEnabled === true)
                VeskSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: parent.line.symbol
                    color: VeskPalette.mutedText
                    size: 13
                    width: 13
                    height: 13
                }
                Text {
                    text: parent.line.text
                    color: VeskPalette.mutedText
                    font: VeskType.font(VeskType.caption)
                }
            }
        }
    }
    VeskGlassFormSection {
        objectName: "settings-privacy-lock"
        visible: !tab.view.value("hasAcceptedPrivacyDisclosure", false)
        Row {
            spacing: 8
            VeskSymbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "lock.fill"
                color: VeskPalette.secondaryText
                size: 14
                width: 14
                height: 14
            }
            Text {
                objectName: "settings-privacy-lock-text"
                text: VeskText.get("Network settings remain locked until the privacy disclosure is accepted.")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.body)
            }
        }
    }
}
