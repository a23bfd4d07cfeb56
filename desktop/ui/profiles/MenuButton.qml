import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// A button that opens a menu of plain items. `items` is a list of
// { id, title, symbol, enabled, destructive } entries, { divider: true }
// between groups and { header: "..." } for a submenu's title; choosing an
// item emits `triggered(id)`. The face is a bordered or prominent button
// with the title, or an icon-only circle ("ellipsis") when `iconOnly`.
Item {
    id: menu
    property string title
    property string systemImage
    property bool prominent: false
    property bool iconOnly: false
    property var items: []
    readonly property alias isOpen: popup.visible
    signal triggered(string id)

    implicitWidth: iconOnly ? 24 : face.implicitWidth
    implicitHeight: iconOnly ? 24 : face.implicitHeight

    function open() {
        popup.open()
    }
    function trigger(id) {
        for (let i = 0; i < items.length; ++i) {
            if (items[i].id === id && items[i].enabled !== false) {
                popup.close()
                menu.triggered(id)
                return true
            }
        }
        return false
    }

    SheetButton {
        id: face
        objectName: menu.objectName.length > 0 ? menu.objectName + "-face" : ""
        visible: !menu.iconOnly
        role: menu.prominent ? "prominent" : "bordered"
        text: menu.title
        systemImage: menu.systemImage
        onClicked: popup.open()
    }
    T.AbstractButton {
        id: dots
        objectName: menu.objectName.length > 0 ? menu.objectName + "-dots" : ""
        visible: menu.iconOnly
        width: 24
        height: 24
        Accessible.name: menu.title
        onClicked: popup.open()
        background: Rectangle {
            radius: 12
            color: dots.hovered || dots.down ? VeskPalette.hoverFill : VeskPalette.faintFill
        }
        contentItem: Row {
            spacing: 2.5
            leftPadding: 5.5
            topPadding: 10.5
            Repeater {
                model: 3
                Rectangle { width: 3; height: 3; radius: 1.5; color: VeskPalette.secondaryText }
            }
        }
    }

    T.Popup {
        id: popup
        y: menu.height + 4
        x: Math.min(0, menu.width - implicitWidth)
        padding: 5
        implicitWidth: Math.max(200, list.implicitWidth + 10)
        implicitHeight: list.implicitHeight + 10
        background: Rectangle {
            radius: 8
            color: VeskPalette.controlBackground
            border.color: VeskPalette.separator
        }
        contentItem: Column {
            id: list
            Repeater {
                model: menu.items
                Loader {
                    required property var modelData
                    width: Math.max(190, implicitWidth)
                    sourceComponent: modelData.divider ? dividerItem : modelData.header !== undefined ? headerItem : entryItem
                    property var entry: modelData
                }
            }
        }
    }
    Component {
        id: dividerItem
        Item {
            implicitHeight: 9
            implicitWidth: 190
            Rectangle { y: 4; width: parent.width; height: 1; color: VeskPalette.separator }
        }
    }
    Component {
        id: headerItem
        Text {
            leftPadding: 8
            topPadding: 4
            bottomPadding: 2
            text: parent ? parent.entry.header : ""
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption, Font.DemiBold)
        }
    }
    Component {
        id: entryItem
        T.AbstractButton {
            id: entryButton
            readonly property var entry: parent ? parent.entry : ({})
            objectName: entry.id || ""
            enabled: entry.enabled !== false
            implicitWidth: entryRow.implicitWidth + 16
            implicitHeight: 26
            opacity: enabled ? 1 : 0.4
            onClicked: menu.trigger(entry.id)
            background: Rectangle {
                radius: 5
                color: entryButton.hovered ? VeskPalette.alpha(VeskPalette.accent, 0.18) : "transparent"
            }
            contentItem: Row {
                id: entryRow
                leftPadding: 8
                spacing: 8
                VeskSymbol {
                    visible: !!entryButton.entry.symbol
                    anchors.verticalCenter: parent.verticalCenter
                    name: entryButton.entry.symbol || ""
                    color: entryButton.entry.destructive ? VeskPalette.red : VeskPalette.primaryText
                    size: 14
                    width: 14
                    height: 14
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: entryButton.entry.title || ""
                    color: entryButton.entry.destructive ? VeskPalette.readable(VeskPalette.red) : VeskPalette.primaryText
                    font: VeskType.font(VeskType.callout)
                }
            }
        }
    }
}
