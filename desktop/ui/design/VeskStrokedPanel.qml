import QtQuick
import QtQuick.Templates as T
import Corvane.Design

// A tinted notice panel: the tint at 8 % behind the content, outlined
// inside its edge by a 0.5-point line of the tint at 20 %, radius 10.
T.Control {
    id: panel
    property color tint: VeskPalette.accent
    padding: 12
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    background: Rectangle {
        radius: 10
        antialiasing: true
        color: VeskPalette.alpha(panel.tint, 0.08)
        // A one-pixel line at half the opacity stands for the half-point
        // hairline on a one-to-one display; it lies inside the panel.
        border.width: 1
        border.color: VeskPalette.alpha(panel.tint, 0.2 * VeskPalette.hairline)
    }
}
