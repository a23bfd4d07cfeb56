import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// One profile of the library: its kind tile, name, detail line and usage
// line, then "Check for Updates" (the active subscription), "Current
// profile" or "Use", and the actions menu. A double click on an inactive
// row activates it. The page decides what the row may do now.
Item {
    id: row
    property var model
    property var profile: ({})
    property bool isActive: false
    property bool canActivate: false
    property bool canModify: false
    property bool canEditNative: profile && !!profile.nativeNodes
    property bool isHovered: hover.hovered
    readonly property string profileId: profile && profile.id ? String(profile.id).toUpperCase() : ""
    readonly property string kind: ProfileFormat.profileKind(profile)
    readonly property bool isSubscription: kind === "subscription"
    readonly property bool isRefreshing: model && !!model.isRefreshingSubscription
    signal activate()
    signal rename()
    signal editNative()
    signal remove()
    signal checkForUpdates()
    signal setAutoUpdate(var interval, bool followProvider)

    objectName: "activate-profile-" + profileId
    implicitHeight: Math.max(60, content.implicitHeight + 20)

    function tr(key) {
        return VeskText.get(key)
    }
    function activateOnDoubleClick() {
        if (!isActive && canActivate)
            activate()
    }
    // The actions menu's items, in the order the row shows them.
    function actionItems() {
        const items = []
        if (canEditNative)
            items.push({ id: "edit-nodes", title: tr("Edit Nodes…"), symbol: "network", enabled: canModify })
        items.push({ id: "rename", title: tr("Rename…"), symbol: "pencil", enabled: canModify })
        if (isSubscription) {
            items.push({ header: tr("Auto Update") })
            const interval = profile.subscription.providerUpdateInterval
            if (interval !== undefined && interval !== null) {
                items.push({ id: "auto-provider", enabled: canModify,
                             title: VeskText.format("Provider schedule (every %lld hours)",
                                                                   [ProfileFormat.providerHours(interval)]) })
                items.push({ divider: true })
            }
            items.push({ id: "auto-manual", title: tr("Manual only"), enabled: canModify })
            items.push({ id: "auto-6", title: tr("Every 6 Hours"), enabled: canModify })
            items.push({ id: "auto-12", title: tr("Every 12 Hours"), enabled: canModify })
            items.push({ id: "auto-24", title: tr("Every 24 Hours"), enabled: canModify })
        }
        if (!isActive) {
            items.push({ divider: true })
            items.push({ id: "remove", title: tr("Remove Profile"), symbol: "xmark.circle", destructive: true,
                         enabled: canModify })
        }
        return items
    }
    function handleAction(id) {
        switch (id) {
        case "edit-nodes": editNative(); break
        case "rename": rename(); break
        case "remove": remove(); break
        case "use": activate(); break
        case "auto-provider": setAutoUpdate(null, true); break
        case "auto-manual": setAutoUpdate(null, false); break
        case "auto-6": setAutoUpdate(21600, false); break
        case "auto-12": setAutoUpdate(43200, false); break
        case "auto-24": setAutoUpdate(86400, false); break
        }
    }

    Rectangle {
        anchors.fill: parent
        color: row.isHovered ? VeskPalette.faintFill : "transparent"
    }
    HoverHandler { id: hover }
    TapHandler {
        acceptedButtons: Qt.LeftButton
        onDoubleTapped: row.activateOnDoubleClick()
    }

    Row {
        id: content
        x: 16
        width: parent.width - 32
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12

        VeskIconTile {
            objectName: "profile-kind-tile"
            anchors.verticalCenter: parent.verticalCenter
            symbol: ProfileFormat.kindSymbol(row.kind)
            color: ProfileFormat.kindColor(row.kind)
            size: 34
        }
        Column {
            id: titleBlock
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, content.width - 34 - trailing.width - 2 * content.spacing - 8)
            spacing: 2
            Text {
                objectName: "profile-name"
                width: parent.width
                text: row.profile.name || ""
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.body, Font.DemiBold)
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Text {
                objectName: "profile-detail"
                width: parent.width
                text: ProfileFormat.detailLine(row.profile)
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            SubscriptionUsageLine {
                visible: row.isSubscription && !!row.profile.subscription.usage
                usage: row.isSubscription ? row.profile.subscription.usage : null
            }
        }
        Row {
            id: trailing
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            SheetButton {
                objectName: "profile-check-updates-" + row.profileId
                visible: row.isActive && row.isSubscription
                anchors.verticalCenter: parent.verticalCenter
                small: true
                text: row.tr("Check for Updates")
                systemImage: "arrow.triangle.2.circlepath"
                isWorking: row.isRefreshing
                enabled: row.canModify && !row.isRefreshing
                onClicked: row.checkForUpdates()
            }
            Row {
                objectName: "profile-current-" + row.profileId
                visible: row.isActive
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                VeskSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "checkmark"
                    color: VeskPalette.readable(VeskPalette.accent)
                    size: 13
                    width: 13
                    height: 13
                }
                Text {
                    objectName: "profile-current-label"
                    text: row.tr("Current profile")
                    color: VeskPalette.readable(VeskPalette.accent)
                    font: VeskType.font(VeskType.subheadline, Font.DemiBold)
                }
            }
            SheetButton {
                objectName: "radio-select-" + row.profileId
                visible: !row.isActive
                anchors.verticalCenter: parent.verticalCenter
                small: true
                text: row.tr("Use")
                enabled: row.canActivate
                onClicked: row.activate()
            }
            MenuButton {
                id: actions
                objectName: "profile-actions-" + row.profileId
                anchors.verticalCenter: parent.verticalCenter
                iconOnly: true
                title: row.tr("Profile actions")
                items: row.actionItems()
                onTriggered: id => row.handleAction(id)
            }
        }
    }
}
