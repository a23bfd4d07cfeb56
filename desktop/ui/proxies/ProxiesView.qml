import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Proxies

// The Proxies page: the active profile's groups as tabs (a sidebar when
// wide, a row when narrow) beside the panel of the chosen group, the
// commands that make groups, and the empty states. It starts a latency
// test of the shown group when it opens on it (the model decides whether
// one is due).
Rectangle {
    id: page
    objectName: "proxies-page"
    property var model: typeof tunnelManager !== "undefined" ? tunnelManager : null
    // The profile library behind the window's model: the group sheets read
    // and save the active profile's override record through it.
    readonly property var profiles: model && model.profileLibrary ? model.profileLibrary : model
    readonly property bool hasProfile: !!(model && (model.hasActiveProfile || model.activeProfile))
    readonly property var groups: model && model.proxyGroups ? model.proxyGroups : []
    readonly property var proxies: model && model.proxies ? model.proxies : []
    readonly property string connectionState: model && model.state ? model.state : "disconnected"
    readonly property bool canEditGroups: ["loading", "connecting", "recovering", "disconnecting"].indexOf(connectionState) < 0
                                          && !(model && (model.isUpdatingProfiles || model.isRefreshingSubscription))
    // The tab the user chose last (a stale one stays until another click).
    property var selectedGroupId: model && model.selectedGroupId !== undefined ? model.selectedGroupId : undefined
    readonly property var shownGroup: selectedGroup(groups)
    readonly property bool wide: width >= 720
    readonly property var protocols: {
        const map = {}
        for (const p of proxies) {
            if (map[p.name] === undefined)
                map[p.name] = p.type
        }
        return map
    }
    readonly property alias panel: panelLoader.item
    // The sheet over the page: "newGroup", "editGroup", "regionGroups",
    // "hiddenNodes", or "" for none. The sheets are the profile module's
    // editors of the profile's override record.
    property string presentedSheet: ""
    property var editedGroup: null
    // The parent a new group is suggested to join: the first group the
    // connection verifies that the user did not define.
    readonly property string suggestedParentGroup: model && model.suggestedParentProxyGroup
                                                   ? model.suggestedParentProxyGroup : ""
    readonly property alias sheet: sheetLoader.item

    width: 1040
    height: 820
    color: VeskPalette.windowBackground

    function tr(key) {
        void VeskEnvironment.languageRevision
        return VeskText.get(key)
    }
    function defaultGroup(list) {
        for (const g of list) {
            if (String(g.type).toLowerCase() === "select")
                return g
        }
        return list.length > 0 ? list[0] : undefined
    }
    function selectedGroup(list) {
        if (selectedGroupId !== undefined) {
            for (const g of list) {
                if (g.id === selectedGroupId)
                    return g
            }
        }
        return defaultGroup(list)
    }
    function select(group) { selectedGroupId = group.id }
    function callModel(operation, args) {
        if (!model || typeof model[operation] !== "function")
            return false
        model[operation].apply(model, args)
        return true
    }

    function presentSheet(name) {
        editedGroup = null
        presentedSheet = name
    }
    // The user-defined group of that name, from the profile's override record.
    function editCustomGroup(name) {
        const record = profiles && profiles.activeProfileOverrides ? profiles.activeProfileOverrides : null
        const groups = record && record.customGroups ? record.customGroups : []
        const found = groups.find(g => g.name === name)
        if (!found)
            return false
        editedGroup = found
        presentedSheet = "editGroup"
        return true
    }
    function dismissSheet() {
        presentedSheet = ""
        editedGroup = null
    }

    // The shown group's latency, when the page opens on it and each time
    // another group is shown (keyed on the name: the group objects are
    // rebuilt with every change of the model). A handler alone misses the
    // first group, which is there before the page completes.
    readonly property string shownGroupName: shownGroup ? shownGroup.name : ""
    property string latencyTestedGroupName: ""
    function testShownGroupOnOpen() {
        if (shownGroupName.length === 0 || shownGroupName === latencyTestedGroupName)
            return
        latencyTestedGroupName = shownGroupName
        callModel("testLatencyOnProxiesOpenIfNeeded", [shownGroupName])
    }
    onShownGroupNameChanged: testShownGroupOnOpen()
    Component.onCompleted: testShownGroupOnOpen()

    Flickable {
        id: scroller
        anchors.fill: parent
        // The page content brings its own margins; another 20 points
        // here put the title lower than on every other page.
        contentHeight: content.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        VeskPageContent {
            id: content
            width: scroller.width
            pageWidth: "wide"
            spacing: 16

            VeskPageHeader {
                width: parent.width
                section: "proxies"
                title: page.tr("Proxies")
                summary: page.tr("Choose an exit node and see which one is fastest.")
                VeskBorderedButton {
                    objectName: "proxies-new-group"
                    visible: page.hasProfile
                    symbol: "plus"
                    text: page.tr("New Group")
                    prominent: true
                    enabled: page.canEditGroups
                    onClicked: page.presentSheet("newGroup")
                }
                VeskBorderedButton {
                    id: moreButton
                    objectName: "proxies-more-menu"
                    visible: page.hasProfile
                    symbol: "ellipsis.circle"
                    text: page.tr("More")
                    enabled: page.canEditGroups
                    onClicked: moreMenu.popup(moreButton, 0, height + 4)
                }
                VeskMenu {
                    id: moreMenu
                    VeskMenuItem {
                        objectName: "proxies-region-groups"
                        text: page.tr("Groups by Region…")
                        onTriggered: page.presentSheet("regionGroups")
                    }
                    VeskMenuItem {
                        objectName: "proxies-hidden-nodes"
                        text: page.tr("Hide Nodes…")
                        onTriggered: page.presentSheet("hiddenNodes")
                    }
                }
            }

            FeatureEmptyState {
                objectName: "proxies-no-profile"
                visible: !page.hasProfile
                width: parent.width
                symbol: "point.3.connected.trianglepath.dotted"
                title: page.tr("No proxies yet")
                detail: page.tr("Import a validated profile to inspect its endpoints and proxy groups.")
            }

            // Narrow: the tabs in one scrolling row above the panel.
            Flickable {
                objectName: "proxies-tab-row"
                visible: page.hasProfile && page.groups.length > 1 && !page.wide
                width: parent.width
                height: visible ? 50 : 0
                contentWidth: tabRow.implicitWidth
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                Row {
                    id: tabRow
                    padding: 2
                    spacing: 4
                    Repeater {
                        model: page.wide ? [] : page.groups
                        ProxyGroupTabButton {
                            required property var modelData
                            width: 200
                            group: modelData
                            isSelected: page.shownGroup !== undefined && page.shownGroup.id === modelData.id
                            currentMember: {
                                const s = page.model && page.model.proxySelections
                                        ? page.model.proxySelections[modelData.name] : undefined
                                return s && s.selected ? s.selected : ""
                            }
                            onClicked: page.select(modelData)
                        }
                    }
                }
            }

            Row {
                objectName: "proxies-page-content"
                visible: page.hasProfile && page.groups.length > 0
                Accessible.role: Accessible.Grouping
                Accessible.name: VeskText.get("Proxy configuration")
                width: parent.width
                spacing: 16

                Column {
                    id: sidebar
                    visible: page.groups.length > 1 && page.wide
                    width: visible ? 236 : 0
                    spacing: 8
                    VeskSectionHeader {
                        width: parent.width
                        title: page.tr("Proxy groups")
                    }
                    VeskPanel {
                        width: parent.width
                        contentItem: Column {
                            padding: 8
                            spacing: 2
                            Repeater {
                                model: page.groups
                                ProxyGroupTabButton {
                                    required property var modelData
                                    width: sidebar.width - 16
                                    group: modelData
                                    isSelected: page.shownGroup !== undefined && page.shownGroup.id === modelData.id
                                    currentMember: {
                                        const s = page.model && page.model.proxySelections
                                                ? page.model.proxySelections[modelData.name] : undefined
                                        return s && s.selected ? s.selected : ""
                                    }
                                    onClicked: page.select(modelData)
                                }
                            }
                        }
                    }
                }

                Loader {
                    id: panelLoader
                    width: parent.width - (sidebar.visible ? sidebar.width + 16 : 0)
                    y: sidebar.visible ? 24 : 0
                    // A new group gets a panel of its own (fresh view state).
                    sourceComponent: page.shownGroup !== undefined ? panelComponent : null
                    property string groupName: page.shownGroup !== undefined ? page.shownGroup.name : ""
                    onGroupNameChanged: {
                        sourceComponent = null
                        sourceComponent = page.shownGroup !== undefined ? panelComponent : null
                    }
                }
            }

            FeatureEmptyState {
                objectName: "proxies-no-definitions"
                visible: page.hasProfile && page.groups.length === 0 && page.proxies.length === 0
                         && !(page.model && page.model.proxyProviderCount > 0)
                width: parent.width
                symbol: "server.rack"
                title: page.tr("No proxy definitions")
                detail: page.tr("The active profile passed import checks but does not expose inline endpoints, groups, or providers.")
            }
        }
    }

    Component {
        id: panelComponent
        ActiveProxyGroupPanel {
            model: page.model
            group: page.shownGroup
            protocols: page.protocols
            showsSwitchHistory: !!(page.model && page.model.showsSwitchHistory === true)
            onEditRequested: name => page.editCustomGroup(name)
        }
    }

    // The presented sheet, over a scrim that takes every click.
    Rectangle {
        objectName: "proxies-sheet-scrim"
        anchors.fill: parent
        z: 20
        visible: page.presentedSheet.length > 0
        color: VeskPalette.alpha("black", 0.3)
        MouseArea {
            anchors.fill: parent
            onClicked: {
                if (page.sheet && page.sheet.guard && !page.sheet.guard.allowsInteractiveDismissal)
                    return
                page.dismissSheet()
            }
        }
        Loader {
            id: sheetLoader
            anchors.centerIn: parent
            onLoaded: item.takeFocus()
            Connections {
                target: sheetLoader.item
                ignoreUnknownSignals: true
                function onDismissed() { page.dismissSheet() }
            }
        }
    }
    onPresentedSheetChanged: {
        const profiles = "qrc:/qt/qml/Corvane/Profiles/"
        switch (presentedSheet) {
        case "newGroup":
            sheetLoader.setSource(profiles + "CustomGroupSheet.qml",
                                  { model: page.profiles, initial: null, initialParent: page.suggestedParentGroup })
            break
        case "editGroup":
            sheetLoader.setSource(profiles + "CustomGroupSheet.qml", { model: page.profiles, initial: page.editedGroup })
            break
        case "regionGroups":
            sheetLoader.setSource(profiles + "RegionGroupsSheet.qml",
                                  { model: page.profiles, initialParent: page.suggestedParentGroup })
            break
        case "hiddenNodes":
            sheetLoader.setSource(profiles + "HiddenNodesSheet.qml", { model: page.profiles })
            break
        default:
            sheetLoader.source = ""
        }
    }

    // The automatic switches of the shown group, under its button.
    Rectangle {
        id: historyPopover
        objectName: "proxy-switch-history-popover"
        visible: page.panel !== null && page.panel.showsSwitchHistory
        z: 10
        width: historyView.width
        height: historyView.implicitHeight
        radius: 12
        antialiasing: true
        color: VeskPalette.controlBackground
        border.color: VeskPalette.separator
        // Under the panel, at its trailing edge, so the panel stays readable.
        readonly property point panelCorner: {
            if (page.panel === null)
                return Qt.point(page.width - 20, 150)
            void page.panel.height
            void page.panel.width
            void content.implicitHeight
            void scroller.contentY
            return page.panel.mapToItem(page, page.panel.width, page.panel.height)
        }
        x: Math.max(20, panelCorner.x - width)
        y: panelCorner.y + 8
        ProxySwitchHistoryView {
            id: historyView
            events: page.panel !== null ? page.panel.switchEvents : []
        }
    }
}
