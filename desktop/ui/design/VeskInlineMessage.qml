import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A warning or failure text with its symbol, in the readable orange or
// red; it wraps onto as many lines as it needs and can be selected.
Item {
    id: message
    property string text
    // "failure" or "warning".
    property string kind: "failure"
    property string systemImage
    property bool isCompact: false

    readonly property string symbolName: systemImage.length > 0 ? systemImage
        : (kind === "failure" ? "exclamationmark.circle.fill" : "exclamationmark.triangle.fill")
    readonly property color tint: VeskPalette.readable(kind === "failure" ? VeskPalette.red : VeskPalette.orange)
    readonly property int pixelSize: isCompact ? VeskType.caption : VeskType.callout

    implicitWidth: glyph.width + 6 + body.implicitWidth
    implicitHeight: Math.max(glyph.height, body.implicitHeight)

    VeskSymbol {
        id: glyph
        objectName: "inline-message-symbol"
        name: message.symbolName
        color: message.tint
        size: VeskType.symbolBox(message.pixelSize)
        width: size
        height: size
        y: Math.max(0, (body.lineHeightPx - size) / 2)
    }
    TextEdit {
        id: body
        objectName: "inline-message-text"
        readonly property real lineHeightPx: font.pixelSize * 1.2
        x: glyph.width + 6
        width: Math.max(0, message.width - x)
        text: message.text
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        color: message.tint
        font: VeskType.font(message.pixelSize)
    }
}
