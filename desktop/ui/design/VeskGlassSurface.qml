import QtQuick
import Corvane.Design

// The one treatment of floating surfaces: a translucent material in the
// surface's shape with a hairline outline over it. `radius` -1 makes a
// capsule (fully rounded at any width). Placed behind content that has
// its final size and padding; it changes neither.
Item {
    id: surface
    property real radius: 14
    property bool interactive: false
    // Set by an interactive user while pressed: the surface brightens.
    property bool highlighted: false
    readonly property real cornerRadius: radius < 0 ? height / 2 : radius

    Rectangle {
        objectName: "glass-fill"
        anchors.fill: parent
        radius: surface.cornerRadius
        antialiasing: true
        color: surface.interactive && surface.highlighted ? Qt.lighter(VeskPalette.material, 1.06) : VeskPalette.material
    }
    Rectangle {
        objectName: "glass-outline"
        anchors.fill: parent
        radius: surface.cornerRadius
        antialiasing: true
        color: "transparent"
        // The half-point separator line, drawn as one pixel at half
        // strength on a one-to-one display.
        border.width: 1
        border.color: VeskPalette.alpha(VeskPalette.separator, 2 * VeskPalette.hairline)
    }
}
