import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// One bypass rule: its kind's symbol, the destination as stored with the
// kind's tag under it, and the remove button (a spinner while this rule's
// removal runs).
Item {
    id: row
    // { id, kind ("domain", "ipv4", "ipv6"), destination }
    property var rule: ({})
    property string removingRuleID
    property bool canModify: false
    property int position: 0
    signal remove()

    readonly property string symbol: rule.kind === "domain" ? "globe" : rule.kind === "ipv6" ? "6.circle" : "4.circle"
    readonly property string tag: rule.kind === "domain" ? VeskText.get("Transparent Proxy · domain")
                                : rule.kind === "ipv6" ? VeskText.get("All engines · IPv6 route")
                                : VeskText.get("All engines · IPv4 route")
    readonly property bool isRemoving: removingRuleID.length > 0 && removingRuleID === String(rule.id)

    objectName: "bypass-rule-" + position
    implicitHeight: Math.max(texts.implicitHeight, 24) + 8
    height: implicitHeight

    VeskSymbol {
        id: kindSymbol
        width: 20
        height: size
        anchors.verticalCenter: parent.verticalCenter
        name: row.symbol
        color: VeskPalette.secondaryText
        size: VeskType.symbolBox(VeskType.body)
        Accessible.ignored: true
    }
    Column {
        id: texts
        x: kindSymbol.width + 12
        width: parent.width - x - 12 - removeButton.width
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        TextEdit {
            objectName: "bypass-rule-destination-" + row.position
            width: parent.width
            readOnly: true
            selectByMouse: true
            text: String(row.rule.destination)
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.body, Font.Medium)
        }
        Text {
            objectName: "bypass-rule-tag-" + row.position
            text: row.tag
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption)
        }
    }
    VeskPressableButton {
        id: removeButton
        objectName: "bypass-rule-remove-" + row.position
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: 22
        height: 22
        enabled: row.canModify && row.removingRuleID.length === 0
        opacity: enabled || row.isRemoving ? 1 : 0.4
        text: VeskText.format("Remove %@", [String(row.rule.destination)])
        Accessible.name: text
        T.ToolTip.text: VeskText.get("Remove bypass rule")
        onClicked: row.remove()
        contentItem: Item {
            VeskSpinner {
                visible: row.isRemoving
                anchors.centerIn: parent
                size: 14
            }
            VeskSymbol {
                visible: !row.isRemoving
                anchors.centerIn: parent
                name: "trash"
                color: VeskPalette.readable(VeskPalette.red)
                size: 15
                width: size
                height: size
            }
        }
    }
}
