import QtQuick
import Corvane.Design

// The hairline between two Overview rows, clear of their icons.
Item {
    height: 1
    Rectangle { x: 52; width: parent.width - 68; height: VeskPalette.hairline; color: VeskPalette.separator }
}
