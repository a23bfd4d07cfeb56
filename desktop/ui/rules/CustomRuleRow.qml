import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Basic as C
import Corvane.Design
import Corvane.DesignCore

// One of the user's custom rules with its controls: the on/off switch,
// the custom mark, the kind, the value (with no-resolve and the note),
// the target, and the buttons that move, test, edit and delete it. Every
// action goes to the page, which runs it on the model; the row shows the
// rule as the page hands it in.
Item {
    id: row
    // { id, kind, value, target, noResolve, isEnabled, comment }
    property var rule: ({})
    property bool canMoveUp: false
    property bool canMoveDown: false
    // Without a move handler the row offers no such control.
    property bool offersMoveUp: true
    property bool offersMoveDown: true
    property bool isHovered: false
    readonly property bool isEnabled: rule.isEnabled !== false
    readonly property string ruleId: String(rule.id)
    signal moveUp()
    signal moveDown()
    signal toggle()
    signal edit()
    signal remove()
    signal test()

    implicitHeight: Math.max(30, textColumn.implicitHeight) + 12
    height: implicitHeight
    opacity: isEnabled ? 1 : 0.6

    function openMenu(x, y) {
        menu.popup(row, x, y)
    }

    Rectangle {
        anchors.fill: parent
        radius: 8
        antialiasing: true
        color: row.isHovered ? VeskPalette.subtleFill : "transparent"
    }
    HoverHandler {
        onHoveredChanged: row.isHovered = hovered
    }
    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: (point) => row.openMenu(point.position.x, point.position.y)
    }

    Row {
        id: lead
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12
        RuleSwitch {
            objectName: "custom-rule-toggle-" + row.ruleId
            anchors.verticalCenter: parent.verticalCenter
            on: row.isEnabled
            label: String(row.rule.value)
            onClicked: row.toggle()
        }
        CustomRuleBadge { anchors.verticalCenter: parent.verticalCenter }
        RuleKindTag { anchors.verticalCenter: parent.verticalCenter; kind: row.rule.kind }
    }
    Column {
        id: textColumn
        x: lead.x + lead.width + 12
        width: Math.max(72, target.x - 8 - x)
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Row {
            width: parent.width
            spacing: 4
            Text {
                objectName: "custom-rule-value-" + row.ruleId
                width: Math.min(implicitWidth, parent.width - (noResolveTag.visible ? noResolveTag.width + 4 : 0))
                anchors.verticalCenter: parent.verticalCenter
                text: String(row.rule.value)
                color: row.isEnabled ? VeskPalette.primaryText : VeskPalette.secondaryText
                font: VeskType.font(VeskType.callout, Font.DemiBold, true)
                elide: Text.ElideMiddle
                maximumLineCount: 1
                T.ToolTip.text: text
            }
            Rectangle {
                id: noResolveTag
                visible: row.rule.noResolve === true
                anchors.verticalCenter: parent.verticalCenter
                width: noResolveText.implicitWidth + 4
                height: noResolveText.implicitHeight + 2
                radius: height / 2
                color: VeskPalette.subtleFill
                Text {
                    id: noResolveText
                    anchors.centerIn: parent
                    text: "no-resolve"
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.caption2, Font.Medium, true)
                }
            }
        }
        Text {
            objectName: "custom-rule-comment-" + row.ruleId
            visible: typeof row.rule.comment === "string" && row.rule.comment.length > 0
            width: parent.width
            text: row.rule.comment || ""
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.caption2)
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }
    RuleTargetLabel {
        id: target
        objectName: "custom-rule-target-" + row.ruleId
        anchors.right: actions.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        target: row.rule.target === undefined ? "" : String(row.rule.target)
        maximumWidth: 160
    }
    Row {
        id: actions
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        RuleIconButton {
            objectName: "custom-rule-move-up-" + row.ruleId
            visible: row.offersMoveUp
            enabled: row.canMoveUp
            text: VeskText.get("Move rule up")
            symbol: "chevron.up"
            onClicked: row.moveUp()
        }
        RuleIconButton {
            objectName: "custom-rule-move-down-" + row.ruleId
            visible: row.offersMoveDown
            enabled: row.canMoveDown
            text: VeskText.get("Move rule down")
            symbol: "chevron.down"
            onClicked: row.moveDown()
        }
        RuleIconButton {
            objectName: "custom-rule-test-" + row.ruleId
            text: VeskText.get("Verify rule")
            symbol: "bolt.badge.clock"
            tint: VeskPalette.accent
            onClicked: row.test()
        }
        RuleIconButton {
            objectName: "custom-rule-edit-" + row.ruleId
            text: VeskText.get("Edit rule")
            symbol: "pencil"
            onClicked: row.edit()
        }
        RuleIconButton {
            objectName: "custom-rule-delete-" + row.ruleId
            text: VeskText.get("Delete rule")
            symbol: "trash"
            tint: VeskPalette.red
            onClicked: row.remove()
        }
    }

    VeskMenu {
        id: menu
        objectName: "custom-rule-menu-" + row.ruleId
        VeskMenuItem {
            objectName: "custom-rule-menu-move-up"
            visible: row.offersMoveUp && row.canMoveUp
            height: visible ? implicitHeight : 0
            text: VeskText.get("Move rule up")
            onTriggered: row.moveUp()
        }
        VeskMenuItem {
            objectName: "custom-rule-menu-move-down"
            visible: row.offersMoveDown && row.canMoveDown
            height: visible ? implicitHeight : 0
            text: VeskText.get("Move rule down")
            onTriggered: row.moveDown()
        }
        VeskMenuItem {
            objectName: "custom-rule-menu-test"
            text: VeskText.get("Verify rule")
            onTriggered: row.test()
        }
        VeskMenuItem {
            objectName: "custom-rule-menu-edit"
            text: VeskText.get("Edit rule")
            onTriggered: row.edit()
        }
        VeskMenuSeparator {}
        VeskMenuItem {
            objectName: "custom-rule-menu-delete"
            text: VeskText.get("Delete rule")
            onTriggered: row.remove()
        }
    }
}
