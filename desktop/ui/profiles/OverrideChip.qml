import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A capsule button of the override sheets: a region with its flag, name
// and node count (selectable), or a keyword with a symbol ("xmark" removes
// it, "plus" adds it).
VeskPressableButton {
    id: chip
    property string title
    property string flag
    property var count: null
    property string symbol
    property bool isSelected: false

    Accessible.name: title
    Accessible.checked: isSelected
    contentItem: Rectangle {
        implicitWidth: chipRow.implicitWidth + 16
        implicitHeight: chipRow.implicitHeight + 8
        radius: height / 2
        color: chip.isSelected ? VeskPalette.alpha(VeskPalette.accent, 0.12) : VeskPalette.faintFill
        border.width: chip.isSelected ? 1 : 0
        border.color: VeskPalette.alpha(VeskPalette.accent, 0.4)
        Row {
            id: chipRow
            anchors.centerIn: parent
            spacing: 3
            Text {
                visible: chip.flag.length > 0
                text: chip.flag
                font: VeskType.font(VeskType.callout)
            }
            Text {
                text: chip.title
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.callout)
            }
            Text {
                visible: chip.count !== null
                text: chip.count !== null ? String(chip.count) : ""
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.callout, Font.Normal, true)
            }
            VeskSymbol {
                visible: chip.symbol.length > 0
                anchors.verticalCenter: parent.verticalCenter
                name: chip.symbol
                color: VeskPalette.secondaryText
                size: 10
                width: 10
                height: 10
            }
        }
    }
}
