import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A caption over a panel listing what the support report includes, or
// what it always leaves out; every item shows, equal texts too.
Column {
    id: block
    property string title
    property var items: []
    property string symbol
    property color tint: VeskPalette.green

    spacing: 8
    Text {
        objectName: "diagnostics-contents-caption"
        x: 4
        width: block.width - 8
        text: block.title
        color: VeskPalette.secondaryText
        font: VeskType.font(VeskType.caption, Font.DemiBold)
    }
    VeskPanel {
        width: block.width
        padding: 16
        contentItem: Column {
            spacing: 8
            Repeater {
                model: block.items.length
                DiagnosticItemLabel {
                    required property int index
                    width: parent.width
                    symbol: block.symbol
                    tint: block.tint
                    text: block.items[index]
                }
            }
        }
    }
}
