import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A white symbol on the gradient of a colour, in a square with corners of
// 0.27 x its side. Decorative: hidden from accessibility.
Rectangle {
    id: tile
    property string symbol
    property color color: VeskPalette.accent
    property real size: 44

    implicitWidth: size
    implicitHeight: size
    radius: 0.27 * size
    antialiasing: true
    gradient: Gradient {
        GradientStop { position: 0; color: VeskPalette.gradientTop(tile.color) }
        GradientStop { position: 1; color: tile.color }
    }
    Accessible.ignored: true

    VeskSymbol {
        anchors.centerIn: parent
        name: tile.symbol
        color: "white"
        size: VeskType.symbolBox(0.55 * tile.size)
        width: size
        height: size
    }
}
