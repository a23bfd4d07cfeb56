import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Profiles
import Corvane.Rules

// The application rules: each sends every connection of one app Direct,
// through a group or to Block, whatever it connects to; checked before
// every other rule. Apps come from the current connections or from the
// desktop's list of installed apps.
//
// The model publishes applicationRules, applicationRuleTargets and
// networkEngineMode, and offers connectedApplications(),
// installedApplications(), setApplicationRule(identifier, path, name,
// target), toggleCustomRule(id) and removeCustomRule(id).
Column {
    id: section
    objectName: "application-rules-section"
    property var model
    readonly property var rules: model && model.applicationRules ? model.applicationRules : []
    readonly property var targets: model && model.applicationRuleTargets ? model.applicationRuleTargets
                                   : [{ value: "DIRECT", title: tr("Direct") }, { value: "REJECT", title: tr("Block") }]
    // Read when the menu opens: the connections of that moment.
    property var connectedApps: []
    spacing: 8
    Accessible.role: Accessible.Grouping

    function tr(key) {
        return VeskText.get(key)
    }
    function call(name, args) {
        if (model && typeof model[name] === "function")
            return model[name].apply(model, args || [])
        return undefined
    }
    function menuItems() {
        let items = []
        if (connectedApps.length > 0) {
            items.push({ header: tr("Connected now") })
            connectedApps.forEach((app, i) => items.push({ id: "connected:" + i, title: app.displayName }))
            items.push({ divider: true })
        }
        items.push({ id: "choose", title: tr("Choose an App…") })
        return items
    }
    function addConnected(index) {
        const app = connectedApps[index]
        if (app)
            call("setApplicationRule", [app.bundleIdentifier, app.bundlePath, app.displayName, "DIRECT"])
    }
    function chooseApplication() {
        chooser.applications = call("installedApplications") || []
        chooser.open()
    }

    VeskSectionHeader {
        width: parent.width
        title: section.tr("Application rules")
        note: section.tr("Checked before every other rule")
        help: "applicationRules"
        MenuButton {
            id: addMenu
            objectName: "add-application-rule"
            title: section.tr("Add App")
            systemImage: "plus"
            items: section.menuItems()
            onIsOpenChanged: {
                if (isOpen)
                    section.connectedApps = section.call("connectedApplications") || []
            }
            onTriggered: id => {
                if (id === "choose")
                    section.chooseApplication()
                else if (id.startsWith("connected:"))
                    section.addConnected(Number(id.substring(10)))
            }
        }
    }
    VeskPanel {
        width: parent.width
        contentItem: Column {
            CustomRuleMessageLine {
                objectName: "application-rule-message"
                model: section.model
                forApplications: true
            }
            Row {
                objectName: "application-rules-tun-note"
                visible: section.model && section.model.networkEngineMode === "tun"
                leftPadding: 16
                rightPadding: 16
                topPadding: 16
                spacing: 6
                VeskSymbol {
                    name: "info.circle"
                    color: VeskPalette.secondaryText
                    size: VeskType.symbolBox(VeskType.caption)
                    width: size
                    height: size
                }
                Text {
                    width: section.width - 32 - 20
                    text: section.tr("In TUN mode, application rules apply to TCP connections only. UDP and QUIC traffic is not attributed to an app.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption)
                    wrapMode: Text.Wrap
                }
            }
            Text {
                objectName: "application-rules-empty"
                visible: section.rules.length === 0
                width: section.width
                padding: 16
                text: section.tr("No application rules yet. To send one app direct or through a proxy whatever it connects to, add it here or right-click it on the Connections page.")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.subheadline)
                wrapMode: Text.Wrap
            }
            Column {
                visible: section.rules.length > 0
                width: section.width
                padding: 8
                spacing: 6
                Repeater {
                    model: section.rules
                    ApplicationRuleRow {
                        required property var modelData
                        width: section.width - 16
                        rule: modelData
                        targets: section.targets
                        onToggle: section.call("toggleCustomRule", [modelData.id])
                        onRemove: section.call("removeCustomRule", [modelData.id])
                        onPick: target => section.call("setApplicationRule",
                                                        [modelData.bundleIdentifier || "", modelData.bundlePath || "",
                                                         modelData.title, target])
                    }
                }
            }
        }
    }

    ApplicationChooser {
        id: chooser
        onChosen: app => section.call("setApplicationRule", ["", app.path, app.name, "DIRECT"])
    }
}
