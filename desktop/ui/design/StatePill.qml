import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A coloured state pill: the symbol in the colour and the title, on the
// colour at 12 % in a capsule. The host passes the title localised.
Rectangle {
    id: pill
    property string title
    property color color: VeskPalette.accent
    property string symbol

    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 8
    radius: height / 2
    antialiasing: true
    // The fill is the pill's colour at 12 %.
    Rectangle {
        anchors.fill: parent
        radius: parent.radius
        antialiasing: true
        color: VeskPalette.alpha(pill.color, 0.12)
    }
    Accessible.role: Accessible.StaticText
    Accessible.name: title
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        VeskSymbol {
            anchors.verticalCenter: parent.verticalCenter
            visible: pill.symbol.length > 0
            name: pill.symbol
            color: VeskPalette.readable(pill.color)
            size: VeskType.symbolBox(VeskType.caption)
            width: size
            height: size
            Accessible.ignored: true
        }
        Text {
            objectName: "state-pill-title"
            anchors.verticalCenter: parent.verticalCenter
            text: pill.title
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.caption, Font.DemiBold)
        }
    }
}
