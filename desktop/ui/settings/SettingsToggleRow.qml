import QtQuick
import Corvane.Design

// A toggle row of the settings forms that shows its owner's published
// value and writes through `write`; a refused change leaves the old value.
VeskRowToggle {
    id: row
    property bool value: false
    property var write: function (v) {}

    checked: value
    onToggled: {
        const wanted = checked
        checked = Qt.binding(() => row.value)
        write(wanted)
    }
}
