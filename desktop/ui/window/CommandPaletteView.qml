import QtQuick
import QtQuick.Controls
import Corvane.Design
import Corvane.DesignCore
import Corvane.Window

// The command palette: a search field over the matching entries, grouped
// as actions and pages, and a footer of key hints. Up and Down move the
// highlight (no wrap-around), Return runs it, Escape closes the palette;
// every other key edits the query.
Item {
    // Not "palette": every Item has a palette property, which that name
    // meant inside the rows (no previous row, so a group header on each).
    id: paletteView
    objectName: "command-palette"
    property var model
    property string query: ""
    property int selection: 0
    signal navigate(string section)
    signal dismiss()

    readonly property var items: CommandPaletteItems.filtered(CommandPaletteItems.build(model), query)

    width: 560
    height: column.implicitHeight

    // Runs the entry and closes. The entry's effect comes back through
    // the model (or the section change) after the palette has gone: the
    // action only starts work; closing goes last because it destroys the
    // paletteView.
    function perform(index) {
        const item = items[index]
        if (!item || item.enabled === false)
            return
        if (item.settings)
            WindowNavigation.requestSettings("")
        else if (item.kind === "page")
            navigate(item.section)
        else
            CommandPaletteItems.perform(model, item)
        dismiss()
    }
    onQueryChanged: selection = 0
    onSelectionChanged: {
        const row = rows.itemAt(selection)
        if (!row)
            return
        const top = row.y, bottom = row.y + row.height + 16
        if (top < list.contentY)
            list.contentY = top
        else if (bottom > list.contentY + list.height)
            list.contentY = bottom - list.height
    }

    // Opaque: this platform draws no blur behind a translucent material,
    // so the page's text showed through the entries.
    Rectangle {
        anchors.fill: parent
        radius: 18
        color: VeskPalette.controlBackground
        border.width: 1
        border.color: VeskPalette.separator
    }
    Column {
        id: column
        width: parent.width

        Row {
            width: parent.width
            padding: 16
            spacing: 10
            VeskSymbol {
                name: "magnifyingglass"
                color: VeskPalette.secondaryText
                size: 18
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
            }
            TextInput {
                id: field
                objectName: "command-palette-field"
                width: parent.width - 60
                focus: true
                text: paletteView.query
                onTextEdited: paletteView.query = text
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.title3)
                clip: true
                Component.onCompleted: forceActiveFocus()
                Text {
                    visible: field.text.length === 0
                    text: WindowText.get("Search actions, pages and nodes")
                    color: VeskPalette.mutedText
                    font: field.font
                }
                Keys.onPressed: event => {
                    if (event.key === Qt.Key_Down) {
                        paletteView.selection = Math.min(paletteView.selection + 1, Math.max(0, paletteView.items.length - 1))
                    } else if (event.key === Qt.Key_Up) {
                        paletteView.selection = Math.max(paletteView.selection - 1, 0)
                    } else if (event.key === Qt.Key_Escape) {
                        paletteView.dismiss()
                    } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                        paletteView.perform(paletteView.selection)
                    } else {
                        return
                    }
                    event.accepted = true
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: VeskPalette.separator }
        Text {
            objectName: "command-palette-empty"
            visible: paletteView.items.length === 0
            width: parent.width
            padding: 24
            horizontalAlignment: Text.AlignHCenter
            text: WindowText.get("No matching commands")
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.callout)
        }
        Flickable {
            id: list
            visible: paletteView.items.length > 0
            width: parent.width
            height: visible ? 360 : 0
            contentHeight: listColumn.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { objectName: "command-palette-scroll-bar"; policy: ScrollBar.AsNeeded }
            Behavior on contentY {
                enabled: !VeskEnvironment.reduceMotion
                NumberAnimation { duration: 180; easing.type: Easing.OutCubic }
            }
            Column {
                id: listColumn
                width: parent.width
                padding: 8
                spacing: 2
                Repeater {
                    id: rows
                    model: paletteView.items
                    Column {
                        id: rowBlock
                        required property var modelData
                        required property int index
                        // (The list is gone while the palette is torn down.)
                        readonly property var previous: paletteView.items && index > 0 ? paletteView.items[index - 1] : null
                        readonly property bool startsGroup: !previous || previous.kind !== modelData.kind
                        width: listColumn.width - 16
                        Text {
                            objectName: "command-palette-group-header"
                            visible: rowBlock.startsGroup
                            leftPadding: 8
                            topPadding: rowBlock.index === 0 ? 4 : 12
                            bottomPadding: 4
                            text: WindowText.get(rowBlock.modelData.kind === "action" ? "Actions"
                                                 : rowBlock.modelData.kind === "node" ? "Nodes" : "Pages")
                            color: VeskPalette.secondaryText
                            font: VeskType.font(VeskType.caption, Font.DemiBold)
                        }
                        VeskPressableButton {
                            id: entry
                            objectName: "command-palette-item-" + rowBlock.modelData.id
                            width: parent.width
                            height: 40
                            text: rowBlock.modelData.title
                            opacity: rowBlock.modelData.enabled === false ? 0.45 : 1
                            Accessible.name: text
                            onHoveredChanged: if (hovered) paletteView.selection = rowBlock.index
                            onClicked: paletteView.perform(rowBlock.index)
                            background: Rectangle {
                                radius: 8
                                color: rowBlock.index === paletteView.selection ? VeskPalette.alpha(VeskPalette.accent, 0.18)
                                                                            : "transparent"
                            }
                            contentItem: Item {
                                VeskIconTile {
                                    id: icon
                                    x: 8
                                    symbol: rowBlock.modelData.symbol
                                    color: VeskPalette.signal(rowBlock.modelData.colour)
                                    size: 24
                                    anchors.verticalCenter: parent.verticalCenter
                                }
                                Text {
                                    anchors.left: icon.right
                                    anchors.leftMargin: 10
                                    anchors.right: subtitle.left
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: entry.text
                                    color: VeskPalette.primaryText
                                    font: VeskType.font(VeskType.body, Font.Medium)
                                    elide: Text.ElideRight
                                }
                                VeskStatusSymbol {
                                    id: currentMark
                                    objectName: "command-palette-current-mark"
                                    visible: rowBlock.modelData.current === true
                                    anchors.right: parent.right
                                    anchors.rightMargin: 10
                                    anchors.verticalCenter: parent.verticalCenter
                                    symbol: "checkmark"
                                    size: 12
                                    color: VeskPalette.accent
                                }
                                Text {
                                    id: subtitle
                                    anchors.right: currentMark.visible ? currentMark.left : parent.right
                                    anchors.rightMargin: 10
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: rowBlock.modelData.subtitle || ""
                                    color: VeskPalette.secondaryText
                                    font: VeskType.font(VeskType.caption)
                                }
                            }
                        }
                    }
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: VeskPalette.separator }
        Row {
            objectName: "command-palette-footer"
            padding: 12
            leftPadding: 16
            spacing: 16
            Repeater {
                model: [["↑↓", QT_TR_NOOP("Navigate")], ["↩", QT_TR_NOOP("Run")], ["esc", QT_TR_NOOP("Close")]]
                Row {
                    required property var modelData
                    spacing: 5
                    Text {
                        text: modelData[0]
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.caption, Font.DemiBold, true)
                    }
                    Text {
                        text: WindowText.get(modelData[1])
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.caption)
                    }
                }
            }
        }
    }
}
