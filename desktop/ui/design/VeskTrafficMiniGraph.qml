import QtQuick
import Corvane.Design
import Corvane.DesignCore

// Recent download (cyan) and upload (purple) rates as two soft curves
// over a faint grid; hidden from accessibility.
VeskTrafficMiniGraphCanvas {
    property real graphHeight: 36
    implicitHeight: graphHeight
    implicitWidth: 160
    height: graphHeight
    downloadColor: VeskPalette.cyan
    uploadColor: VeskPalette.purple
    gridColor: VeskPalette.primaryText
    Accessible.ignored: true
}
