import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Settings

// The settings window's content: the sidebar of the four tabs and the
// selected tab's page. Every control shows a published value of its owner
// (the model or a controller) and writes through it; nothing is kept here
// but the selected tab. A navigation request ("network", "bypass",
// "about" ...) selects its tab; any other request is ignored.
Rectangle {
    id: settingsView
    // The owners the tabs read: the application's objects, or in the
    // screenshot harness the fixture and its maps of the same names.
    property var model: typeof tunnelManager !== "undefined" ? tunnelManager : null
    // The application's panel and settings names, read before the model's
    // (absent in the screenshot harness).
    property var panelSource: typeof panelModel !== "undefined" ? panelModel : null
    property var appearanceSource: typeof appearance !== "undefined" ? appearance : fixture("appearance")
    property var languageSource: typeof language !== "undefined" ? language : fixture("language")
    property var dockSource: typeof dock !== "undefined" ? dock : fixture("dock")
    property var startupSource: typeof startup !== "undefined" ? startup : fixture("startup")
    property var iconSource: typeof menuBarIcons !== "undefined" ? menuBarIcons : fixture("menuBarIcons")
    property var trafficSource: typeof menuBarTraffic !== "undefined" ? menuBarTraffic : fixture("menuBarTraffic")
    property var automationSource: typeof automation !== "undefined" ? automation : fixture("automation")
    property var lanSource: typeof lanProxyServer !== "undefined" ? lanProxyServer : null
    property var diagnosticsSource: typeof supportDiagnostics !== "undefined" && supportDiagnostics
                                    ? supportDiagnostics : fixture("diagnostics")
    property var logViewerSource: typeof diagnosticLogViewer !== "undefined" && diagnosticLogViewer
                                  ? diagnosticLogViewer : fixture("logViewer")
    property var updaterSource: typeof softwareUpdater !== "undefined" ? softwareUpdater
                              : (model && model.updater ? model.updater : null)
    property var keyringSource: typeof keyringNotice !== "undefined" && keyringNotice ? keyringNotice : null
    property var uninstallSource: typeof uninstaller !== "undefined" && uninstaller ? uninstaller : fixture("uninstall")
    property var buildInfo: typeof corvaneBuild !== "undefined" ? corvaneBuild : fixture("build")
    // The tab the window opens on is read once: bound to the owner's last
    // destination it would be worked out again on each of the owner's
    // changes, and a selection made without a QML assignment (from C++)
    // would fall back to it. Later destinations arrive by navigation.
    property string selectedTab: "general"
    Component.onCompleted: selectedTab = SettingsLogic.tabForNavigation(value("settingsInitialTab", "general")) || "general"

    readonly property var tabs: [
        { raw: "general", title: QT_TR_NOOP("General"), symbol: "gearshape.fill", colour: "secondary" },
        { raw: "network", title: QT_TR_NOOP("Network"), symbol: "network", colour: "blue" },
        { raw: "privacy", title: QT_TR_NOOP("Privacy & Diagnostics"), symbol: "shield.fill", colour: "indigo" },
        { raw: "about", title: QT_TR_NOOP("About"), symbol: "questionmark.circle", colour: "teal" }]

    function fixture(name) {
        return model && model[name] ? model[name] : ({})
    }
    function value(name, fallback) {
        const own = panelSource ? panelSource[name] : undefined
        if (own !== undefined && own !== null)
            return own
        if (!model)
            return fallback
        const v = model[name]
        return v === undefined || v === null ? fallback : v
    }
    // Starts an owner's operation; the window never waits for it. The
    // model's operations go to the panel names first.
    function act(owner, name, args) {
        if (owner === model && panelSource && typeof panelSource[name] === "function")
            owner = panelSource
        if (owner && typeof owner[name] === "function")
            owner[name].apply(owner, args)
    }
    // The window shown again builds its tab anew, as selecting it does.
    function rebuildSelectedTab() {
        detail.active = false
        detail.active = true
    }
    function navigate(object) {
        const tab = SettingsLogic.tabForNavigation(object)
        if (tab.length > 0)
            selectedTab = tab
    }
    readonly property string title: {
        for (let i = 0; i < tabs.length; ++i) {
            if (tabs[i].raw === selectedTab)
                return VeskText.get(tabs[i].title)
        }
        return VeskText.get("General")
    }

    objectName: "corvane-settings-root"
    implicitWidth: 960
    implicitHeight: 640
    width: implicitWidth
    height: implicitHeight
    color: VeskPalette.windowBackground
    Accessible.name: VeskText.get("Corvane settings")

    Connections {
        target: settingsView.panelSource ? settingsView.panelSource : settingsView.model
        ignoreUnknownSignals: true
        function onNavigateToSettings(destination) { settingsView.navigate(destination) }
    }

    // The sidebar: the list of tabs inside the navigation it labels.
    Item {
        objectName: "corvane-settings-navigation"
        width: sidebar.width
        height: parent.height
        Accessible.role: Accessible.Grouping
        Accessible.name: VeskText.get("Settings navigation")
        Column {
            id: sidebar
            objectName: "settings-sidebar-list"
            width: 214
            height: parent.height
            topPadding: 16
            spacing: 2
            Repeater {
                model: settingsView.tabs
                T.AbstractButton {
                    id: tabRow
                    required property var modelData
                    readonly property bool isSelected: settingsView.selectedTab === modelData.raw
                    objectName: "settings-tab-button-" + modelData.raw
                    x: 10
                    width: sidebar.width - 20
                    height: 34
                    Accessible.name: VeskText.get(modelData.title)
                    Accessible.selected: isSelected
                    onClicked: settingsView.selectedTab = modelData.raw
                    background: Rectangle {
                        radius: 6
                        color: tabRow.isSelected ? VeskPalette.selectionFill : "transparent"
                    }
                    contentItem: Row {
                        spacing: 10
                        leftPadding: 8
                        VeskIconTile {
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: tabRow.modelData.symbol
                            color: VeskPalette.signal(tabRow.modelData.colour)
                            size: 22
                        }
                        Text {
                            objectName: "settings-tab-" + tabRow.modelData.raw
                            anchors.verticalCenter: parent.verticalCenter
                            text: VeskText.get(tabRow.modelData.title)
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.body, Font.Medium)
                        }
                    }
                }
            }
        }
    }
    Rectangle {
        x: sidebar.width
        width: 1
        height: parent.height
        color: VeskPalette.separator
    }
    Loader {
        id: detail
        objectName: "settings-detail"
        x: sidebar.width + 1
        width: settingsView.width - x
        height: settingsView.height
        sourceComponent: settingsView.selectedTab === "network" ? networkTab
                       : settingsView.selectedTab === "privacy" ? privacyTab
                       : settingsView.selectedTab === "about" ? aboutTab : generalTab
    }
    Component { id: generalTab; SettingsGeneralTab { view: settingsView } }
    Component { id: networkTab; SettingsNetworkTab { view: settingsView } }
    Component { id: privacyTab; SettingsPrivacyTab { view: settingsView } }
    Component {
        id: aboutTab
        AboutCorvaneView {
            buildInfo: settingsView.buildInfo
            updater: settingsView.updaterSource
            uninstaller: settingsView.uninstallSource
        }
    }
}
