import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The mark of a rule the user made.
Rectangle {
    id: badge
    implicitWidth: label.implicitWidth + 8
    implicitHeight: label.implicitHeight + 4
    width: implicitWidth
    height: implicitHeight
    radius: 4
    antialiasing: true
    color: VeskPalette.alpha(VeskPalette.teal, 0.12)

    Text {
        id: label
        anchors.centerIn: parent
        // Upper case after the translation, so a translated word keeps its
        // own letters.
        text: VeskText.get("Custom").toUpperCase()
        color: VeskPalette.readable(VeskPalette.teal)
        font: VeskType.font(VeskType.caption2, Font.DemiBold)
    }
}
