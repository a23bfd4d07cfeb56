import QtQuick
import QtQml.Models
import Corvane.Design
import Corvane.Connections

// The row menus of the connections page: for a connection its endpoint,
// a close while connected, one "Rule for …" submenu per rule the
// destination offers (direct, the profile's first groups, block), then the
// app section; for an app (`appOnly`) only the app section.
VeskMenu {
    id: rowMenu
    property var page
    property var table
    property bool appOnly: false
    property int row: -1
    property var details: ({})
    // The offered rules of the destination, each with the target text of
    // its stored rule ("" when none), and the app's rule target: read when
    // the menu opens, so a rule changed elsewhere shows on the next opening.
    property var candidates: []
    property string appRuleTarget: ""
    readonly property var targets: ConnectionTexts.ruleTargets(page ? page.groupNames : [])
    readonly property bool revealsApp: details.appUnknown === false && (details.sourceExecutablePath || "").length > 0

    // The menu's content for the row, then the menu.
    function prepare(row) {
        rowMenu.row = row
        rowMenu.details = table.rowDetails(row)
        const offers = appOnly ? [] : ConnectionTexts.ruleCandidates(details.destination || "")
        rowMenu.candidates = offers.map(c => Object.assign({ existingTarget: page.existingRuleTarget(c) }, c))
        rowMenu.appRuleTarget = details.appUnknown === false ? page.existingApplicationRuleTarget(details) : ""
    }
    function openFor(row) {
        prepare(row)
        popup()
    }
    // Every entry closes the whole menu, submenus included, before its
    // action runs: an action that changes the rules or the list rebuilds
    // the entries, and a submenu left open then would float over the page
    // and keep the keyboard until dismissed by hand.
    function act(action) {
        rowMenu.dismiss()
        Qt.callLater(action)
    }

    VeskMenuItem {
        objectName: "connection-menu-copy"
        visible: !rowMenu.appOnly
        height: visible ? implicitHeight : 0
        text: rowMenu.page ? rowMenu.page.tr("Copy destination") : ""
        onTriggered: rowMenu.act(() => rowMenu.page.copyText(rowMenu.details.endpoint || ""))
    }
    VeskMenuItem {
        objectName: "connection-menu-details"
        visible: !rowMenu.appOnly
        height: visible ? implicitHeight : 0
        text: rowMenu.page ? rowMenu.page.tr("Connection details") : ""
        onTriggered: rowMenu.act(() => rowMenu.page.inspect(rowMenu.row))
    }
    VeskMenuItem {
        objectName: "connection-menu-close"
        visible: !rowMenu.appOnly && rowMenu.page && rowMenu.page.connected
        height: visible ? implicitHeight : 0
        text: rowMenu.page ? rowMenu.page.tr("Close Connection") : ""
        onTriggered: rowMenu.act(() => rowMenu.page.closeConnection(rowMenu.row))
    }
    VeskMenuSeparator {
        visible: !rowMenu.appOnly
        height: visible ? implicitHeight : 0
    }

    Instantiator {
        model: rowMenu.candidates
        delegate: VeskMenu {
            id: ruleMenu
            required property var modelData
            required property int index
            title: rowMenu.page ? rowMenu.page.trFormat("Rule for %@", [modelData.value]) : ""
            readonly property string existingTarget: modelData.existingTarget || ""
            Instantiator {
                model: rowMenu.targets
                delegate: VeskMenuItem {
                    required property var modelData
                    objectName: "connection-rule-target"
                    text: modelData.title
                    // The stored rule's target carries the checkmark.
                    checkable: true
                    checked: ruleMenu.existingTarget.length > 0 && modelData.target === ruleMenu.existingTarget
                    onTriggered: {
                        const row = rowMenu.row, offer = ruleMenu.index, target = modelData.target
                        rowMenu.act(() => rowMenu.page.createDestinationRule(row, offer, target))
                    }
                }
                onObjectAdded: (index, object) => ruleMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => ruleMenu.removeItem(object)
            }
            VeskMenuSeparator {
                visible: ruleMenu.existingTarget.length > 0
                height: visible ? implicitHeight : 0
            }
            VeskMenuItem {
                objectName: "connection-rule-remove"
                visible: ruleMenu.existingTarget.length > 0
                height: visible ? implicitHeight : 0
                text: rowMenu.page ? rowMenu.page.tr("Remove rule") : ""
                onTriggered: {
                    const row = rowMenu.row, offer = ruleMenu.index
                    rowMenu.act(() => rowMenu.page.removeDestinationRule(row, offer))
                }
            }
        }
        onObjectAdded: (index, object) => rowMenu.insertMenu(4 + index, object)
        onObjectRemoved: (index, object) => rowMenu.removeMenu(object)
    }

    VeskMenuSeparator {
        visible: rowMenu.candidates.length > 0
        height: visible ? implicitHeight : 0
    }
    // An app rule: always this target for the app.
    Instantiator {
        model: rowMenu.details.appUnknown === false ? [rowMenu.details.appName] : []
        delegate: VeskMenu {
            id: appRuleMenu
            required property string modelData
            title: rowMenu.page ? rowMenu.page.trFormat("Rule for %@", [modelData]) : ""
            Instantiator {
                model: rowMenu.targets
                delegate: VeskMenuItem {
                    required property var modelData
                    objectName: "connection-app-rule-target"
                    text: modelData.title
                    checkable: true
                    checked: rowMenu.appRuleTarget.length > 0 && modelData.target === rowMenu.appRuleTarget
                    onTriggered: {
                        const row = rowMenu.row, target = modelData.target
                        rowMenu.act(() => rowMenu.page.createApplicationRule(row, target))
                    }
                }
                onObjectAdded: (index, object) => appRuleMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => appRuleMenu.removeItem(object)
            }
            VeskMenuSeparator {
                visible: rowMenu.appRuleTarget.length > 0
                height: visible ? implicitHeight : 0
            }
            VeskMenuItem {
                objectName: "connection-app-rule-remove"
                visible: rowMenu.appRuleTarget.length > 0
                height: visible ? implicitHeight : 0
                text: rowMenu.page ? rowMenu.page.tr("Remove rule") : ""
                onTriggered: rowMenu.act(() => rowMenu.page.removeApplicationRule(rowMenu.row))
            }
        }
        onObjectAdded: (index, object) => rowMenu.insertMenu(rowMenu.count - 3, object)
        onObjectRemoved: (index, object) => rowMenu.removeMenu(object)
    }
    VeskMenuItem {
        objectName: "connection-menu-close-app"
        visible: rowMenu.page && rowMenu.page.connected
        height: visible ? implicitHeight : 0
        text: rowMenu.page ? rowMenu.page.trFormat("Close Connections of %@", [rowMenu.details.appName || ""]) : ""
        onTriggered: rowMenu.act(() => rowMenu.page.closeConnectionsOfApp(rowMenu.details.appKey))
    }
    VeskMenuItem {
        objectName: "connection-menu-show-only"
        visible: rowMenu.details.appUnknown === false
        height: visible ? implicitHeight : 0
        text: rowMenu.page ? rowMenu.page.trFormat("Show only %@", [rowMenu.details.appName || ""]) : ""
        onTriggered: rowMenu.act(() => rowMenu.table.showOnlyApp(rowMenu.row))
    }
    // The app's file in the desktop's file manager (its folder opens).
    VeskMenuItem {
        objectName: "connection-menu-reveal-app"
        visible: rowMenu.revealsApp
        height: visible ? implicitHeight : 0
        text: rowMenu.page ? rowMenu.page.tr("Show in File Manager") : ""
        onTriggered: rowMenu.act(() => rowMenu.page.revealApplication(rowMenu.details))
    }
}
