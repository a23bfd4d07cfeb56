import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A symbol and a wrapping text: the model's outcome (red triangle or green
// check mark) or a note in the secondary text style.
Item {
    id: line
    property string text
    property string symbol: isError ? "exclamationmark.triangle.fill" : "checkmark"
    property bool isError: false
    // "result" colours by isError; "note" uses the secondary text style.
    property string kind: "result"
    readonly property color tint: kind === "note" ? VeskPalette.secondaryText
                                : VeskPalette.readable(isError ? VeskPalette.red : VeskPalette.green)

    implicitWidth: 300
    implicitHeight: Math.max(body.implicitHeight, 16)

    VeskSymbol {
        id: glyph
        name: line.symbol
        color: line.tint
        size: 14
        width: 14
        height: 14
        y: 1
    }
    Text {
        id: body
        objectName: line.objectName.length > 0 ? line.objectName + "-text" : ""
        x: 20
        width: Math.max(0, line.width - x)
        text: line.text
        color: line.tint
        font: VeskType.font(VeskType.callout)
        wrapMode: Text.Wrap
    }
}
