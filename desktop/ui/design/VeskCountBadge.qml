import QtQuick
import Corvane.Design

// A small capsule showing an integer with monospaced digits.
Rectangle {
    id: badge
    property int count: 0

    implicitWidth: number.implicitWidth + 12
    implicitHeight: number.implicitHeight + 4
    radius: height / 2
    antialiasing: true
    color: VeskPalette.chipFill

    VeskNumericText {
        id: number
        anchors.centerIn: parent
        value: badge.count
        countsDown: false
        color: VeskPalette.secondaryText
        // Every digit takes the same advance in the bundled face.
        font: VeskType.font(VeskType.caption, Font.Medium)
    }
}
