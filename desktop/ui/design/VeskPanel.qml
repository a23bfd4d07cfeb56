import QtQuick
import QtQuick.Templates as T
import Corvane.Design

// The flat panel behind a group of rows: the quaternary fill in a rounded
// rectangle of radius 18 that follows the content's bounds. No padding of
// its own, no stroke or shadow.
T.Control {
    id: panel
    padding: 0
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    background: Rectangle {
        objectName: "panel-fill"
        radius: 18
        color: VeskPalette.panelFill
        antialiasing: true
    }
}
