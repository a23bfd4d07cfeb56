import QtQuick
import Corvane.Design

// White letters on the gradient of a colour, framed like the icon tile.
Rectangle {
    id: tile
    property string text
    property color color: VeskPalette.indigo
    property real size: 40

    implicitWidth: size
    implicitHeight: size
    radius: 0.27 * size
    antialiasing: true
    gradient: Gradient {
        GradientStop { position: 0; color: VeskPalette.gradientTop(tile.color) }
        GradientStop { position: 1; color: tile.color }
    }
    Accessible.ignored: true

    Text {
        anchors.centerIn: parent
        text: tile.text
        color: "white"
        font: VeskType.font(0.42 * tile.size, Font.Bold)
    }
}
