import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// The profiles section: the library with search, activation, rename, node
// editing and removal, the header's add and more menus, the result and
// import banners, the empty state, dropping a file to import it, and the
// sheets that add profiles. The page keeps only presentation state; the
// model does the work and reports through profileMessage and
// profileMessageIsError.
//
// The model (the application's TunnelManager, or a fixture of the same
// shape) publishes: profiles (a list of { id, name, importedAt, nodeCount,
// subscription: { lastUpdatedAt, providerUpdateInterval, usage },
// nativeNodes }), activeProfileID, profileMessage, profileMessageIsError,
// state, hasAcceptedPrivacyDisclosure, canStartProfileOperation,
// canModifyProfiles, canChangeWhileIdle, isImportingProfile,
// isRefreshingSubscription, isTransferringProfiles. Operations that take
// time take a callback that receives whether they succeeded.
Rectangle {
    id: page
    objectName: "profiles-page"
    // The application publishes the pages' names on its profile library
    // object; a fixture publishes them on the model itself.
    property var model: typeof tunnelManager === "undefined" ? null : (tunnelManager.profileLibrary || tunnelManager)
    readonly property var profiles: model && model.profiles ? model.profiles : []
    readonly property bool privacyAccepted: !!(model && model.hasAcceptedPrivacyDisclosure)
    readonly property bool canStart: !!(model && model.canStartProfileOperation)
    readonly property bool hasMessage: !!(model && model.profileMessage)
    readonly property bool isImporting: !!(model && model.isImportingProfile)
    property string searchText: ""
    property bool isDropTargeted: false
    // The sheet shown over the page: "", "subscription", "rename",
    // "remove", "manualNode", "nativeProfile", "shareLinks", "cloudSync", "archiveExport",
    // "archiveImport".
    property string presentedSheet: ""
    // The sheets that report a failed profile operation themselves, where
    // the user acted: the page says nothing of it behind them.
    readonly property bool sheetShowsProfileMessage: ["subscription", "shareLinks", "nativeProfile", "archiveExport",
                                                      "archiveImport"].includes(presentedSheet)
    property var sheetProfile: null
    property string subscriptionURL: ""
    property url archiveImportURL

    width: 900
    height: 720
    color: VeskPalette.windowBackground

    function tr(key) {
        return VeskText.get(key)
    }
    function call(name, args) {
        if (model && typeof model[name] === "function")
            return model[name].apply(model, args || [])
        return undefined
    }
    // The outcome banner belongs to this visit of the page: leaving the
    // page dismisses it, so it does not greet the next visit minutes
    // later as if it were new.
    Component.onDestruction: clearMessage()
    function clearMessage() {
        if (!model)
            return
        model.profileMessage = ""
        model.profileMessageIsError = false
    }
    function present(sheet, profile) {
        clearMessage()
        if (sheet === "subscription")
            subscriptionURL = ""
        sheetProfile = profile || null
        presentedSheet = sheet
    }
    function dismissSheet() {
        presentedSheet = ""
        sheetProfile = null
    }
    // Reads the model's published map, so a row's binding follows imports
    // and the gates (a call to a model function is never re-evaluated).
    function canModifyProfile(id) {
        if (!privacyAccepted || !model)
            return false
        const modifiable = model.profileModifiability
        if (modifiable)
            return !!modifiable[id]
        return id === model.activeProfileID ? !!model.canChangeWhileIdle : !!model.canModifyProfiles
    }
    // Name first, then the import date, both case-insensitive.
    function filteredProfiles() {
        const query = searchText.trim().toLocaleLowerCase()
        if (query.length === 0)
            return profiles
        return profiles.filter(p => (p.name || "").toLocaleLowerCase().includes(query)
                                    || ProfileFormat.shortDate(p.importedAt).toLocaleLowerCase().includes(query))
    }
    function addMenuItems() {
        const enabled = privacyAccepted && canStart
        return [
            { id: "add-subscription", title: tr("Add Subscription…"), symbol: "globe", enabled: enabled },
            { id: "import-profile", title: tr("Import Profile…"), symbol: "arrow.down.circle", enabled: enabled },
            { id: "add-manual-node", title: tr("Add Node…"), symbol: "network", enabled: enabled },
            { id: "import-share-links", title: tr("Import Node Links…"), symbol: "list.bullet", enabled: enabled }
        ]
    }
    function moreMenuItems() {
        return [
            { id: "profiles-cloud-sync-button", title: tr("Cloud Sync…"), symbol: "arrow.triangle.2.circlepath" },
            { divider: true },
            { id: "export-archive", title: tr("Export Portable Archive…"), symbol: "arrow.up.circle",
              enabled: profiles.length > 0 && !(model && model.isTransferringProfiles) },
            { id: "import-archive", title: tr("Import Portable Archive…"), symbol: "arrow.down.circle",
              enabled: privacyAccepted && !!(model && model.canChangeWhileIdle) }
        ]
    }
    function menuAction(id) {
        switch (id) {
        case "add-subscription": present("subscription"); break
        case "import-profile": clearMessage(); call("chooseProfileFile", [false]); break
        case "add-manual-node": present("manualNode"); break
        case "import-share-links": present("shareLinks"); break
        case "profiles-cloud-sync-button": present("cloudSync"); break
        case "export-archive": present("archiveExport"); break
        case "import-archive": clearMessage(); call("chooseProfileFile", [true]); break
        }
    }
    function isArchiveFile(url) {
        return String(url).toLowerCase().endsWith(".corvanearchive")
    }
    // A dropped file: only while profile work may start; an archive asks
    // for its password first.
    function handleDrop(urls) {
        if (!privacyAccepted || !canStart || !urls || urls.length === 0)
            return false
        const url = urls[0]
        if (!String(url).startsWith("file:"))
            return false
        clearMessage()
        if (isArchiveFile(url)) {
            archiveImportURL = url
            presentedSheet = "archiveImport"
        } else {
            call("importProfile", [url])
        }
        return true
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentWidth: width
        contentHeight: pageContent.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        VeskPageContent {
            id: pageContent
            width: scroll.width
            pageWidth: "wide"
            sharesGlassContainer: true
            spacing: 16

            VeskPageHeader {
                width: parent.width
                section: "profiles"
                title: page.tr("Profiles")
                summary: page.tr("Subscriptions, profile files and manual nodes.")
                MenuButton {
                    objectName: "profiles-add-menu"
                    title: page.tr("Add")
                    prominent: true
                    items: page.addMenuItems()
                    onTriggered: id => page.menuAction(id)
                }
                MenuButton {
                    objectName: "profiles-more-menu"
                    title: page.tr("More")
                    items: page.moreMenuItems()
                    onTriggered: id => page.menuAction(id)
                }
            }

            VeskSearchField {
                objectName: "profiles-search"
                visible: page.profiles.length >= 3
                width: parent.width
                prompt: page.tr("Search profiles")
                accessibilityIdentifier: "profiles-search-field"
                onTextChanged: page.searchText = text
            }

            // The subscription sheet shows the message itself; the banner
            // behind it would say it a second time.
            ProfileResultBanner {
                visible: page.hasMessage && !page.isImporting && !page.sheetShowsProfileMessage
                width: parent.width
                message: page.model && page.model.profileMessage ? page.model.profileMessage : ""
                isError: !!(page.model && page.model.profileMessageIsError)
                isWorking: !!(page.model && page.model.isUpdatingProfiles)
                onClosed: page.clearMessage()
            }

            VeskPanel {
                objectName: "profile-import-progress"
                visible: page.isImporting
                width: parent.width
                contentItem: Item {
                    implicitHeight: Math.max(importCancel.implicitHeight, 20) + 32
                    Row {
                        x: 16
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 12
                        VeskSpinner { anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: page.tr("Importing profile…")
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.subheadline, Font.Medium)
                        }
                    }
                    SheetButton {
                        id: importCancel
                        objectName: "profile-import-cancel"
                        anchors.right: parent.right
                        anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.tr("Cancel")
                        onClicked: page.call("cancelProfileImport", [])
                    }
                }
            }

            ProfilesEmptyState {
                visible: page.profiles.length === 0
                width: parent.width
                onAction: id => page.menuAction(id)
            }

            Column {
                objectName: "profiles-block"
                visible: page.profiles.length > 0
                width: parent.width
                spacing: 8
                VeskSectionHeader {
                    width: parent.width
                    title: page.tr("My profiles")
                }
                VeskPanel {
                    objectName: "profile-list"
                    width: parent.width
                    contentItem: Column {
                        Text {
                            objectName: "profiles-no-results"
                            visible: profileRepeater.count === 0
                            width: parent.width
                            padding: 16
                            horizontalAlignment: Text.AlignHCenter
                            text: VeskText.format("No Results for “%@”", [page.searchText])
                            color: VeskPalette.secondaryText
                            font: VeskType.font(VeskType.body)
                        }
                        Repeater {
                            id: profileRepeater
                            model: page.filteredProfiles()
                            Column {
                                required property var modelData
                                required property int index
                                width: parent.width
                                ManagedProfileRow {
                                    width: parent.width
                                    model: page.model
                                    profile: modelData
                                    isActive: !!page.model && page.model.activeProfileID === modelData.id
                                    canActivate: !!(page.model && page.model.canModifyProfiles)
                                    canModify: page.canModifyProfile(modelData.id)
                                    onActivate: page.call("activateProfile", [modelData.id])
                                    onRename: page.present("rename", modelData)
                                    onEditNative: page.present("nativeProfile", modelData)
                                    onRemove: page.present("remove", modelData)
                                    onCheckForUpdates: page.call("updateSubscription", [false])
                                    onSetAutoUpdate: (interval, followProvider) =>
                                        page.call("setSubscriptionAutoUpdate", [modelData.id, interval, followProvider])
                                }
                                Rectangle {
                                    visible: index < profileRepeater.count - 1
                                    x: 62
                                    width: parent.width - 62
                                    height: 1
                                    color: VeskPalette.separator
                                }
                            }
                        }
                    }
                }
                // Wraps in a narrow window rather than running out of it.
                Row {
                    id: footnoteRow
                    width: parent.width
                    leftPadding: 8
                    topPadding: 4
                    spacing: 6
                    VeskSymbol {
                        name: "lock.fill"
                        color: VeskPalette.secondaryText
                        size: 11
                        width: 11
                        height: 11
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        objectName: "profiles-footnote"
                        width: footnoteRow.width - footnoteRow.leftPadding - 11 - footnoteRow.spacing
                        wrapMode: Text.Wrap
                        text: page.tr("Profiles and nodes are encrypted on this computer. You can also drop a profile file onto this window to import it.")
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.caption)
                    }
                }
            }
        }
    }

    DropArea {
        anchors.fill: parent
        keys: ["text/uri-list"]
        onEntered: drag => page.isDropTargeted = drag.hasUrls && page.privacyAccepted && page.canStart
        onExited: page.isDropTargeted = false
        onDropped: drop => {
            page.isDropTargeted = false
            if (page.handleDrop(drop.urls))
                drop.accept()
        }
    }
    Rectangle {
        objectName: "profiles-drop-overlay"
        anchors.fill: parent
        anchors.margins: 12
        visible: opacity > 0
        opacity: page.isDropTargeted ? 1 : 0
        radius: 18
        color: VeskPalette.alpha(VeskPalette.accent, 0.08)
        border.color: VeskPalette.accent
        border.width: 2
        Behavior on opacity {
            enabled: !VeskEnvironment.reduceMotion
            NumberAnimation { duration: 180; easing.type: Easing.OutQuad }
        }
        Text {
            objectName: "profiles-drop-hint"
            anchors.centerIn: parent
            text: page.tr("Drop to import the profile")
            color: VeskPalette.accent
            font: VeskType.font(VeskType.title3, Font.DemiBold)
        }
    }

    // The presented sheet, over a scrim that takes every click.
    Rectangle {
        objectName: "profiles-sheet-scrim"
        anchors.fill: parent
        visible: page.presentedSheet.length > 0
        color: VeskPalette.alpha("black", 0.3)
        MouseArea {
            anchors.fill: parent
            onClicked: {
                if (sheetLoader.item && sheetLoader.item.guard && !sheetLoader.item.guard.allowsInteractiveDismissal)
                    return
                page.dismissSheet()
            }
        }
        Loader {
            id: sheetLoader
            anchors.centerIn: parent
            onLoaded: item.takeFocus()
            sourceComponent: {
                switch (page.presentedSheet) {
                case "subscription": return subscriptionSheet
                case "rename": return renameSheet
                case "remove": return removeSheet
                case "manualNode": return manualNodeSheet
                case "nativeProfile": return nativeProfileSheet
                case "shareLinks": return shareLinkSheet
                case "cloudSync": return cloudSyncSheet
                case "archiveExport": return archiveExportSheet
                case "archiveImport": return archiveImportSheet
                }
                return null
            }
        }
    }
    // A portable archive chosen in the application's dialog asks for its
    // password like a dropped one.
    Connections {
        target: page.model
        ignoreUnknownSignals: true
        function onArchiveChosen(file) {
            page.archiveImportURL = file
            page.presentedSheet = "archiveImport"
        }
    }
    Component {
        id: subscriptionSheet
        SubscriptionEditorSheet {
            model: page.model
            urlText: page.subscriptionURL
            onUrlTextChanged: page.subscriptionURL = urlText
            onDismissed: page.dismissSheet()
        }
    }
    Component {
        id: renameSheet
        ProfileRenameSheet {
            model: page.model
            profile: page.sheetProfile
            onDismissed: page.dismissSheet()
        }
    }
    Component {
        id: removeSheet
        RemoveProfileSheet {
            model: page.model
            profile: page.sheetProfile
            onDismissed: page.dismissSheet()
        }
    }
    Component {
        id: manualNodeSheet
        ManualNodeEditorSheet {
            model: page.model
            profile: page.sheetProfile
            maximumWidth: page.width - 32
            maximumHeight: page.height - 32
            onDismissed: page.dismissSheet()
        }
    }
    Component {
        id: nativeProfileSheet
        NativeProfileEditorSheet {
            model: page.model
            profile: page.sheetProfile
            onDismissed: page.dismissSheet()
        }
    }
    Component {
        id: shareLinkSheet
        ShareLinkImportSheet {
            model: page.model
            onDismissed: page.dismissSheet()
        }
    }
    Component {
        id: cloudSyncSheet
        CloudSyncSheet {
            model: page.model
            onDismissed: page.dismissSheet()
        }
    }
    Component {
        id: archiveExportSheet
        ArchivePasswordSheet {
            model: page.model
            mode: "export"
            onDismissed: page.dismissSheet()
        }
    }
    Component {
        id: archiveImportSheet
        ArchivePasswordSheet {
            model: page.model
            mode: "import"
            archiveURL: page.archiveImportURL
            onDismissed: page.dismissSheet()
        }
    }
}
