import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A coloured symbol of fixed size: the secondary colour draws in the
// secondary grey, any other colour in its readable tint.
Item {
    id: status
    property string symbol
    property color color: VeskPalette.secondaryLabel
    property real size: 16

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    VeskSymbol {
        objectName: "status-symbol-glyph"
        anchors.centerIn: parent
        name: status.symbol
        color: Qt.colorEqual(status.color, VeskPalette.secondaryLabel) ? VeskPalette.secondaryText
                                                                       : VeskPalette.readable(status.color)
        size: VeskType.symbolBox(0.6 * status.size)
        width: size
        height: size
    }
}
