import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The outcome of the last report: green with a check once saved, red with
// a warning when it could not be made or saved.
Item {
    id: line
    property string text
    property bool isError: false
    property int pixelSize: VeskType.body
    readonly property color tint: VeskPalette.readable(isError ? VeskPalette.red : VeskPalette.green)

    objectName: "diagnostics-status"
    implicitHeight: label.implicitHeight
    Accessible.name: text
    VeskSymbol {
        id: mark
        y: Math.max(0, (label.font.pixelSize * 1.25 - 14) / 2)
        width: 14
        height: 14
        size: 14
        name: line.isError ? "exclamationmark.triangle.fill" : "checkmark.circle.fill"
        color: line.tint
    }
    Text {
        id: label
        objectName: "diagnostics-status-text"
        x: 22
        width: line.width - x
        wrapMode: Text.Wrap
        text: line.text
        color: line.tint
        font: VeskType.font(line.pixelSize)
    }
}
