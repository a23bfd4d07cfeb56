import QtQuick
import QtQuick.Controls.Basic as C
import Corvane.Design
import Corvane.DesignCore
import Corvane.Proxies

// The node inventory, for troubleshooting: every proxy node of the active
// profile with its protocol, its groups and whether the engine supports
// it, and every proxy provider. Read-only; redrawn from the published
// summary, so a profile change while it is open shows at once. The
// support diagnostics page presents it (as a sheet over its window).
FocusScope {
    id: sheet
    // The model that publishes activeProfileSummary ({ proxies: [{ id,
    // name, type, coreStatus }], proxyGroups: [{ name, members }],
    // proxyProviders: [{ id, name, typeLabel }] }).
    property var model: typeof tunnelManager === "undefined" ? null : (tunnelManager.profileLibrary || tunnelManager)
    readonly property var summary: model && model.activeProfileSummary ? model.activeProfileSummary : null
    readonly property var proxies: summary && summary.proxies ? summary.proxies : []
    readonly property var providers: summary && summary.proxyProviders ? summary.proxyProviders : []
    signal dismissed()

    objectName: "proxy-inventory-sheet"
    implicitWidth: 680
    implicitHeight: 600
    width: Math.max(560, Math.min(900, parent ? Math.min(implicitWidth, parent.width - 40) : implicitWidth))
    height: Math.max(480, Math.min(760, parent ? Math.min(implicitHeight, parent.height - 40) : implicitHeight))
    focus: true

    function tr(key) {
        void VeskEnvironment.languageRevision
        return VeskText.get(key)
    }
    function takeFocus() {
        sheet.forceActiveFocus()
    }

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: VeskPalette.windowBackground
        border.color: VeskPalette.separator
    }
    VeskSheetHeader {
        id: header
        objectName: "proxy-inventory-header"
        x: 26
        y: 26
        width: parent.width - 52
        symbol: "server.rack"
        title: sheet.tr("Node inventory & providers")
        subtitle: sheet.tr("For troubleshooting subscription parsing or protocol support.")
        tint: VeskPalette.indigo
    }
    Flickable {
        id: scroller
        objectName: "proxy-inventory-scroll"
        x: 26
        y: header.y + header.height + 16
        width: parent.width - 52
        height: doneButton.y - 16 - y
        contentHeight: sections.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        C.ScrollBar.vertical: C.ScrollBar { policy: C.ScrollBar.AsNeeded }
        Column {
            id: sections
            width: scroller.width
            spacing: 16
            ProxyNodeInventory {
                objectName: "proxy-node-inventory"
                visible: !!sheet.summary && sheet.proxies.length > 0
                width: parent.width
                proxies: sheet.proxies
                groups: sheet.summary && sheet.summary.proxyGroups ? sheet.summary.proxyGroups : []
            }
            FeatureSection {
                objectName: "proxy-inventory-providers"
                visible: !!sheet.summary && sheet.providers.length > 0
                width: parent.width
                title: sheet.tr("Providers")
                VeskPanel {
                    width: parent.width
                    contentItem: Column {
                        Repeater {
                            model: sheet.providers
                            Column {
                                required property var modelData
                                required property int index
                                width: parent.width
                                ProviderRow {
                                    objectName: "proxy-inventory-provider-" + modelData.name
                                    width: parent.width
                                    provider: modelData
                                    tint: VeskPalette.indigo
                                }
                                Rectangle {
                                    objectName: "proxy-inventory-provider-divider"
                                    visible: index < sheet.providers.length - 1
                                    x: 54
                                    width: parent.width - 54
                                    height: 1
                                    color: VeskPalette.separator
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    VeskBorderedButton {
        id: doneButton
        objectName: "proxy-inventory-done"
        anchors.right: parent.right
        anchors.rightMargin: 26
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 26
        prominent: true
        text: sheet.tr("Done")
        onClicked: sheet.dismissed()
    }
    Keys.onReturnPressed: sheet.dismissed()
    Keys.onEnterPressed: sheet.dismissed()
    Keys.onEscapePressed: sheet.dismissed()
}
