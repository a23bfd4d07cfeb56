import QtQuick
import Corvane.Design
import Corvane.DesignCore

// One item of what a support report holds or leaves out: a tinted mark
// and the text, wrapping instead of being cut.
Item {
    id: label
    property string symbol
    property color tint: VeskPalette.green
    property string text

    implicitHeight: title.implicitHeight
    implicitWidth: 22 + title.implicitWidth
    VeskSymbol {
        y: Math.max(0, (title.font.pixelSize * 1.25 - 14) / 2)
        width: 14
        height: 14
        size: 14
        name: label.symbol
        color: label.tint
    }
    Text {
        id: title
        x: 22
        width: label.width - x
        wrapMode: Text.Wrap
        text: label.text
        color: VeskPalette.primaryText
        font: VeskType.font(VeskType.subheadline)
    }
}
