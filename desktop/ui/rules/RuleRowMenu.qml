import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Profiles

// The menu of a profile rule's row: copies of its parts, and a test of its
// criterion in the route preview. The fallback, which has no criterion,
// offers only the full rule and the target.
VeskMenu {
    id: menu
    // { kind, payload (absent on the fallback), target }
    property var rule: ({})
    readonly property bool hasPayload: rule.payload !== undefined && rule.payload !== null
    readonly property string fullRule: String(rule.kind) + "," + (hasPayload ? rule.payload + "," : "") + String(rule.target)
    signal test(string destination)

    function openFor(rule, item, x, y) {
        menu.rule = rule
        popup(item, x, y)
    }

    VeskMenuItem {
        objectName: "rule-menu-copy-criteria"
        visible: menu.hasPayload
        height: visible ? implicitHeight : 0
        text: VeskText.get("Copy Criteria")
        onTriggered: ProfileClipboard.setText(menu.rule.payload)
    }
    VeskMenuItem {
        objectName: "rule-menu-test"
        visible: menu.hasPayload
        height: visible ? implicitHeight : 0
        text: VeskText.get("Test This Destination")
        onTriggered: menu.test(menu.rule.payload)
    }
    VeskMenuItem {
        objectName: "rule-menu-copy-full"
        text: VeskText.get("Copy Full Rule")
        onTriggered: ProfileClipboard.setText(menu.fullRule)
    }
    VeskMenuItem {
        objectName: "rule-menu-copy-target"
        text: VeskText.get("Copy Target Name")
        onTriggered: ProfileClipboard.setText(String(menu.rule.target))
    }
}
