import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Profiles
import Corvane.Rules

// One application rule: its switch, the app's icon, its name with the path
// or identifier under it, where its connections go (Direct, a group,
// Block), and delete. The row shows the rule as the model publishes it.
Item {
    id: row
    // { id, title, detail, tooltip, icon, bundleIdentifier, bundlePath,
    // target, isEnabled }
    property var rule: ({})
    // [{ value, title }]: the choices of every row.
    property var targets: []
    readonly property bool isEnabled: rule.isEnabled !== false
    readonly property string ruleId: String(rule.id)
    // The rule's own target stays a choice when the profile lost it.
    readonly property var choices: targets.some(t => t.value === rule.target)
                                   ? targets : targets.concat([{ value: rule.target, title: rule.target }])
    readonly property string targetTitle: {
        const found = choices.find(t => t.value === rule.target)
        return found ? found.title : String(rule.target)
    }
    signal toggle()
    signal pick(string target)
    signal remove()

    implicitHeight: Math.max(32, texts.implicitHeight) + 12
    height: implicitHeight
    opacity: isEnabled ? 1 : 0.6
    objectName: "application-rule-row"
    Accessible.role: Accessible.Grouping

    Row {
        id: lead
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12
        RuleSwitch {
            objectName: "application-rule-toggle-" + row.ruleId
            anchors.verticalCenter: parent.verticalCenter
            on: row.isEnabled
            label: String(row.rule.title)
            onClicked: row.toggle()
        }
        Item {
            width: 20
            height: 20
            anchors.verticalCenter: parent.verticalCenter
            Accessible.ignored: true
            ApplicationIcon {
                id: icon
                anchors.fill: parent
                iconName: row.rule.icon || ""
            }
            VeskSymbol {
                visible: !icon.found
                anchors.fill: parent
                name: "app"
                color: VeskPalette.secondaryText
                size: 20
            }
        }
    }
    Column {
        id: texts
        x: lead.x + lead.width + 12
        width: Math.max(60, picker.x - 12 - x)
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        T.ToolTip.text: row.rule.tooltip || ""
        Text {
            objectName: "application-rule-title-" + row.ruleId
            width: parent.width
            text: row.rule.title || ""
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.callout, Font.DemiBold)
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Text {
            objectName: "application-rule-detail-" + row.ruleId
            width: parent.width
            text: row.rule.detail || ""
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption)
            elide: Text.ElideMiddle
            maximumLineCount: 1
        }
    }
    MenuButton {
        id: picker
        objectName: "application-rule-target-" + row.ruleId
        anchors.right: deleteButton.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        title: row.targetTitle
        Accessible.name: VeskText.get("Outlet")
        items: row.choices.map(t => ({ id: "target:" + t.value, title: t.title, symbol: t.value === row.rule.target ? "checkmark" : "" }))
        onTriggered: id => {
            const value = id.substring(7)
            if (value !== row.rule.target)
                row.pick(value)
        }
    }
    RuleIconButton {
        id: deleteButton
        objectName: "application-rule-delete-" + row.ruleId
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        text: VeskText.get("Delete rule")
        symbol: "trash"
        tint: VeskPalette.red
        onClicked: row.remove()
    }
}
