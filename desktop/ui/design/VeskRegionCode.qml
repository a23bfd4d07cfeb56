import QtQuick
import Corvane.Design

// A 26 x 18 chip with the short code of the region a node's name points
// to; an empty slot of that size when none is found and `reservesSlot`,
// otherwise nothing.
Rectangle {
    id: chip
    property string name
    property bool reservesSlot: false
    readonly property string code: VeskBadgeText.regionCode(name)

    visible: code.length > 0 || reservesSlot
    implicitWidth: visible ? 26 : 0
    implicitHeight: visible ? 18 : 0
    radius: 4
    antialiasing: true
    color: code.length > 0 ? VeskPalette.chipFill : "transparent"
    Accessible.ignored: true

    Text {
        objectName: "region-code-text"
        anchors.centerIn: parent
        text: chip.code
        color: VeskPalette.secondaryText
        font: VeskType.font(VeskType.caption2, Font.Bold)
    }
}
