import QtQuick
import Corvane.Design

// A small tag naming a proxy protocol in upper case, coloured by what it
// means for routing.
Rectangle {
    id: badge
    property string type
    readonly property string label: VeskBadgeText.protocolLabel(type)
    readonly property color tint: VeskPalette.signal(VeskBadgeText.protocolTint(label))

    implicitWidth: text.implicitWidth + 8
    implicitHeight: text.implicitHeight + 4
    radius: 4
    antialiasing: true
    color: VeskPalette.alpha(tint, 0.12)

    Text {
        id: text
        objectName: "protocol-badge-label"
        anchors.centerIn: parent
        text: badge.label
        color: badge.tint
        font: VeskType.font(VeskType.caption2, Font.DemiBold, true)
    }
}
