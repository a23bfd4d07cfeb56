import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Settings
import Corvane.Window

// The bypass rules: destinations the tunnel leaves outside the proxy, kept
// for the next connection. They change only while no connection runs or
// is being made; a refusal and every outcome stand on the status line.
// The explanation follows the selected engine.
//
// The model publishes bypassRules ([{ id, kind, destination }]),
// bypassRuleMessage, bypassRuleMessageIsError, canEditBypassRules,
// hasAcceptedPrivacyDisclosure; it runs addBypassRule(text) and
// removeBypassRule(id) and tells their ends (bypassRuleAddFinished(text,
// added), bypassRuleRemoveFinished(id)).
VeskGlassFormSection {
    id: bypass
    objectName: "settings-bypass-section"
    property var view
    property string engine: "transparent"
    // The destination being typed, the add in flight, the removal in
    // flight (a rule's id, "" for none).
    property alias newRule: field.text
    property bool isAddingRule: false
    property string removingRuleID: ""
    readonly property var rules: view ? view.value("bypassRules", []) : []
    readonly property bool canModify: view ? view.value("canEditBypassRules", false) : false
    readonly property string message: view ? view.value("bypassRuleMessage", "") : ""
    readonly property bool messageIsError: view ? view.value("bypassRuleMessageIsError", false) : false
    readonly property var operations: view && view.panelSource ? view.panelSource : (view ? view.model : null)

    header: VeskText.get("Bypass Rules")
    headerDetail: VeskText.format("%lld rules", [rules.length])

    // Add: the text as typed goes to the model, which decides; the field
    // empties only when it still holds what was added.
    function add() {
        isAddingRule = true
        view.act(view.model, "addBypassRule", [newRule])
    }
    function remove(id) {
        removingRuleID = id
        view.act(view.model, "removeBypassRule", [id])
    }

    Item {
        implicitHeight: 28
        Connections {
            target: bypass.operations
            ignoreUnknownSignals: true
            function onBypassRuleAddFinished(text, added) {
                if (added && bypass.newRule === text)
                    bypass.newRule = ""
                if (added)
                    field.forceActiveFocus()
                bypass.isAddingRule = false
            }
            function onBypassRuleRemoveFinished(id) {
                if (bypass.removingRuleID === id)
                    bypass.removingRuleID = ""
            }
        }
        Rectangle {
            anchors.left: parent.left
            anchors.right: addButton.left
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            height: 26
            radius: 5
            color: VeskPalette.textBackground
            border.width: 1
            border.color: field.activeFocus ? VeskPalette.accent : VeskPalette.separator
            TextInput {
                id: field
                objectName: "bypass-rule-field"
                anchors.fill: parent
                anchors.leftMargin: 6
                anchors.rightMargin: 6
                verticalAlignment: TextInput.AlignVCenter
                clip: true
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.body)
                selectByMouse: true
                Accessible.role: Accessible.EditableText
                Accessible.name: VeskText.get("Bypass destination")
                // Return hands any text on: the model's gate and parser say
                // what is wrong with it.
                onAccepted: bypass.add()
            }
            Text {
                visible: field.text.length === 0
                x: 6
                width: parent.width - 12
                anchors.verticalCenter: parent.verticalCenter
                text: VeskText.get("e.g. example.com or 192.168.0.0/16")
                color: VeskPalette.mutedText
                font: VeskType.font(VeskType.body)
                elide: Text.ElideRight
            }
        }
        VeskBorderedButton {
            id: addButton
            objectName: "add-bypass-rule"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: VeskText.get("Add")
            enabled: bypass.newRule.trim().length > 0 && bypass.canModify && !bypass.isAddingRule
                     && (bypass.view ? bypass.view.value("hasAcceptedPrivacyDisclosure", true) : true)
            onClicked: bypass.add()
            contentItem: VeskProgressButtonLabel {
                title: addButton.text
                systemImage: "plus"
                isWorking: bypass.isAddingRule
                pixelSize: VeskType.callout
            }
        }
    }
    Row {
        objectName: "bypass-rule-status"
        visible: bypass.message.length > 0
        spacing: 6
        VeskSymbol {
            anchors.verticalCenter: parent.verticalCenter
            name: bypass.messageIsError ? "exclamationmark.triangle" : "checkmark.circle"
            color: VeskPalette.readable(bypass.messageIsError ? VeskPalette.red : VeskPalette.green)
            size: VeskType.symbolBox(VeskType.callout)
            width: size
            height: size
        }
        Text {
            objectName: "bypass-rule-message"
            width: bypass.width - 32 - 24
            anchors.verticalCenter: parent.verticalCenter
            text: bypass.message
            color: VeskPalette.readable(bypass.messageIsError ? VeskPalette.red : VeskPalette.green)
            font: VeskType.font(VeskType.callout)
            wrapMode: Text.Wrap
        }
    }
    Column {
        objectName: "bypass-rule-list"
        spacing: 6
        Text {
            objectName: "bypass-rules-empty"
            visible: bypass.rules.length === 0
            width: parent.width
            text: VeskText.get("All supported traffic follows the selected routing mode.")
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.callout)
            wrapMode: Text.Wrap
        }
        Repeater {
            model: bypass.rules
            BypassRuleRowView {
                required property var modelData
                required property int index
                width: parent.width
                rule: modelData
                position: index
                removingRuleID: bypass.removingRuleID
                canModify: bypass.canModify
                onRemove: bypass.remove(String(modelData.id))
            }
        }
    }

    footerItem: Column {
        spacing: 8
        Row {
            objectName: "bypass-provider-semantics"
            spacing: 6
            VeskSymbol {
                name: bypass.engine === "tun" ? "info.circle" : "checkmark.shield"
                color: VeskPalette.secondaryText
                size: VeskType.symbolBox(VeskType.caption)
                width: size
                height: size
            }
            Text {
                objectName: "bypass-provider-semantics-text"
                width: bypass.width - 16 - 20
                text: bypass.engine === "tun"
                      ? VeskText.get("TUN applies IPv4 and IPv6 CIDR exclusions at the system route layer. Domain rules stay encrypted and apply when Transparent Proxy is selected.")
                      : VeskText.get("Transparent Proxy excludes matching domains and IP networks before a flow enters the proxy provider.")
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
                wrapMode: Text.Wrap
            }
        }
        Text {
            width: bypass.width - 16
            text: VeskText.get("Use an ASCII domain suffix, IPv4 CIDR, or IPv6 CIDR. Wildcard domains such as *.example.com are normalized safely.")
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption)
            wrapMode: Text.Wrap
        }
        Text {
            width: bypass.width - 16
            text: VeskText.get("Bypass changes apply on the next connection. CIDR exclusions can bypass routing rules at the system layer.")
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption)
            wrapMode: Text.Wrap
        }
        VeskPressableButton {
            id: rulesLink
            objectName: "bypass-view-routing-rules"
            text: VeskText.get("View routing rules")
            Accessible.name: text
            onClicked: {
                WindowNavigation.requestSection("rules")
                bypass.view.act(bypass.view.model, "openMainWindow", ["rules"])
            }
            contentItem: Text {
                text: rulesLink.text
                color: VeskPalette.readable(VeskPalette.accent)
                font: VeskType.font(VeskType.caption)
            }
        }
    }
}
