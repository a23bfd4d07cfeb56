import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The small indeterminate progress indicator: an arc turning once a
// second; still under reduce motion.
Item {
    id: spinner
    property real size: 14
    property color color: VeskPalette.secondaryText
    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    VeskArc {
        id: arc
        anchors.fill: parent
        color: spinner.color
        lineWidth: Math.max(1.5, spinner.size / 8)
        span: 0.7
        RotationAnimation on rotation {
            from: 0
            to: 360
            duration: 1000
            loops: Animation.Infinite
            running: spinner.visible && !VeskEnvironment.reduceMotion && !VeskEnvironment.stillEndlessAnimations
        }
    }
}
