import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// One command of the main window's menus: its title, the keys that run
// it at the trailing end, dimmed while it cannot run. `commands` is the
// menu bar that owns the command's title, enabled rule and action.
T.MenuItem {
    id: item
    property var commands
    property string command
    readonly property string shortcutText: commands ? commands.shortcutText(command) : ""

    objectName: "menu-" + command.replace(/\./g, "-")
    text: commands ? commands.titleOf(command) : ""
    enabled: !!commands && commands.isEnabled(command)
    implicitWidth: Math.max(240, leftPadding + label.implicitWidth + 24 + keys.implicitWidth + rightPadding
                                 + (subMenu ? 16 : 0))
    implicitHeight: 24
    leftPadding: 10
    rightPadding: 10
    onTriggered: if (commands && !subMenu) commands.run(command)
    Accessible.name: text

    contentItem: Item {
        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            // Never under the keys, even in a menu narrower than its title.
            width: Math.min(implicitWidth, parent.width - (keys.text.length > 0 ? keys.implicitWidth + 24 : 0))
            elide: Text.ElideRight
            text: item.text
            color: item.enabled ? (item.highlighted ? "white" : VeskPalette.primaryText) : VeskPalette.secondaryText
            opacity: item.enabled ? 1 : 0.6
            font: VeskType.font(VeskType.callout)
        }
        Text {
            id: keys
            objectName: item.objectName + "-keys"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: item.shortcutText
            color: item.highlighted ? "white" : VeskPalette.secondaryText
            opacity: item.enabled ? 1 : 0.6
            font: VeskType.font(VeskType.callout)
        }
    }
    arrow: VeskSymbol {
        visible: !!item.subMenu
        x: item.width - width - 8
        y: (item.height - height) / 2
        name: "chevron.right"
        color: item.highlighted ? "white" : VeskPalette.secondaryText
        size: 10
        width: 10
        height: 10
    }
    background: Rectangle {
        x: 4
        width: item.width - 8
        radius: 5
        color: item.highlighted && item.enabled ? VeskPalette.accent : "transparent"
    }
}
