import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A small symbol in a tinted circle of 24 points, for list rows.
Rectangle {
    id: label
    property string symbol
    // An absent tint (undefined) draws the symbol in the primary colour on
    // a circle of the secondary colour.
    property var tint

    readonly property bool tinted: tint !== undefined && tint !== null
    implicitWidth: 24
    implicitHeight: 24
    radius: 12
    antialiasing: true
    color: tinted ? VeskPalette.alpha(tint, 0.12) : VeskPalette.alpha(VeskPalette.secondaryLabel, 0.12)

    VeskSymbol {
        anchors.centerIn: parent
        name: label.symbol
        color: label.tinted ? VeskPalette.readable(label.tint) : VeskPalette.primaryText
        size: VeskType.symbolBox(VeskType.subheadline)
        width: size
        height: size
    }
}
