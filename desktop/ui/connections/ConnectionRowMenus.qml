import QtQuick
import QtQml.Models
import QtQuick.Controls.Basic as C
import Corvane.Design
import Corvane.Connections

// The row menus of the connections page: for a connection its endpoint,
// a close while connected, one "Rule for …" submenu per rule the
// destination offers (direct, the profile's first groups, block), then the
// app section; for an app (`appOnly`) only the app section.
C.Menu {
    id: menu
    property var page
    property var table
    property bool appOnly: false
    property int row: -1
    property var details: ({})
    property var candidates: []
    readonly property var targets: ConnectionTexts.ruleTargets(page ? page.groupNames : [])

    function openFor(row) {
        menu.row = row
        menu.details = table.rowDetails(row)
        menu.candidates = appOnly ? [] : ConnectionTexts.ruleCandidates(details.destination || "")
        popup()
    }

    C.MenuItem {
        objectName: "connection-menu-copy"
        visible: !menu.appOnly
        height: visible ? implicitHeight : 0
        text: menu.page ? menu.page.tr("Copy destination") : ""
        onTriggered: menu.page.copyText(menu.details.endpoint || "")
    }
    C.MenuItem {
        objectName: "connection-menu-details"
        visible: !menu.appOnly
        height: visible ? implicitHeight : 0
        text: menu.page ? menu.page.tr("Connection details") : ""
        onTriggered: menu.page.inspect(menu.row)
    }
    C.MenuItem {
        objectName: "connection-menu-close"
        visible: !menu.appOnly && menu.page && menu.page.connected
        height: visible ? implicitHeight : 0
        text: menu.page ? menu.page.tr("Close Connection") : ""
        onTriggered: menu.page.closeConnection(menu.row)
    }
    C.MenuSeparator {
        visible: !menu.appOnly
        height: visible ? implicitHeight : 0
    }

    Instantiator {
        model: menu.candidates
        delegate: C.Menu {
            id: ruleMenu
            required property var modelData
            required property int index
            title: menu.page ? menu.page.trFormat("Rule for %@", [modelData.value]) : ""
            Instantiator {
                model: menu.targets
                delegate: C.MenuItem {
                    required property var modelData
                    objectName: "connection-rule-target"
                    text: modelData.title
                    onTriggered: menu.page.createDestinationRule(menu.row, ruleMenu.index, modelData.target)
                }
                onObjectAdded: (index, object) => ruleMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => ruleMenu.removeItem(object)
            }
        }
        onObjectAdded: (index, object) => menu.insertMenu(4 + index, object)
        onObjectRemoved: (index, object) => menu.removeMenu(object)
    }

    C.MenuSeparator {
        visible: menu.candidates.length > 0
        height: visible ? implicitHeight : 0
    }
    // An app rule: always this target for the app.
    Instantiator {
        model: menu.details.appUnknown === false ? [menu.details.appName] : []
        delegate: C.Menu {
            id: appRuleMenu
            required property string modelData
            title: menu.page ? menu.page.trFormat("Rule for %@", [modelData]) : ""
            Instantiator {
                model: menu.targets
                delegate: C.MenuItem {
                    required property var modelData
                    objectName: "connection-app-rule-target"
                    text: modelData.title
                    onTriggered: menu.page.createApplicationRule(menu.row, modelData.target)
                }
                onObjectAdded: (index, object) => appRuleMenu.insertItem(index, object)
                onObjectRemoved: (index, object) => appRuleMenu.removeItem(object)
            }
        }
        onObjectAdded: (index, object) => menu.insertMenu(menu.count - 2, object)
        onObjectRemoved: (index, object) => menu.removeMenu(object)
    }
    C.MenuItem {
        objectName: "connection-menu-close-app"
        visible: menu.page && menu.page.connected
        height: visible ? implicitHeight : 0
        text: menu.page ? menu.page.trFormat("Close Connections of %@", [menu.details.appName || ""]) : ""
        onTriggered: menu.page.closeConnectionsOfApp(menu.details.appKey)
    }
    C.MenuItem {
        objectName: "connection-menu-show-only"
        visible: menu.details.appUnknown === false
        height: visible ? implicitHeight : 0
        text: menu.page ? menu.page.trFormat("Show only %@", [menu.details.appName || ""]) : ""
        onTriggered: menu.table.showOnlyApp(menu.row)
    }
}
