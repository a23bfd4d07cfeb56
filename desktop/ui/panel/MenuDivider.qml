import QtQuick
import Corvane.Design
import Corvane.Panel

// A hairline between rows of the card, indented to where titles start.
Rectangle {
    property real indent: 46
    x: indent
    width: (parent ? parent.width : 356) - indent
    height: 1
    color: VeskPalette.separator
}
