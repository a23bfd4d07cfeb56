import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// One entry of a VeskMenu: its title (a check mark before it when it is
// checkable and on), the accent behind it under the pointer, dimmed while
// it cannot run. A hidden entry takes no room.
T.MenuItem {
    id: item
    implicitWidth: leftPadding + (checkable ? 18 : 0) + label.implicitWidth + rightPadding + (subMenu ? 16 : 0)
    implicitHeight: visible ? 24 : 0
    height: visible ? implicitHeight : 0
    leftPadding: 10
    rightPadding: 14
    Accessible.name: text

    indicator: VeskSymbol {
        visible: item.checkable && item.checked
        x: item.leftPadding
        y: (item.height - height) / 2
        name: "checkmark"
        color: item.highlighted && item.enabled ? "white" : VeskPalette.primaryText
        size: 11
        width: 12
        height: 12
    }
    contentItem: Text {
        id: label
        leftPadding: item.checkable ? 18 : 0
        verticalAlignment: Text.AlignVCenter
        text: item.text
        elide: Text.ElideRight
        color: item.enabled ? (item.highlighted ? "white" : VeskPalette.primaryText) : VeskPalette.secondaryText
        opacity: item.enabled ? 1 : 0.6
        font: VeskType.font(VeskType.callout)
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
