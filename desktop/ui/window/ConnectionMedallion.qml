import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A connection phase as a round badge: a halo, a disc in the phase's
// colour with its symbol, and while working an arc turning once every
// 1.2 s (drawn still at twelve o'clock under reduce motion).
Item {
    id: medallion
    property string phase: "idle"
    property real size: 64
    readonly property color tint: ConnectionPhase.colour(phase)
    readonly property real haloInset: size * 0.11

    width: size
    height: size
    Accessible.ignored: true

    Rectangle {
        anchors.centerIn: parent
        width: medallion.size + 2 * medallion.haloInset
        height: width
        radius: width / 2
        color: VeskPalette.alpha(medallion.tint, 0.18)
    }
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        gradient: Gradient {
            GradientStop { position: 0; color: VeskPalette.gradientTop(medallion.tint) }
            GradientStop { position: 1; color: medallion.tint }
        }
    }
    VeskSymbol {
        anchors.centerIn: parent
        name: ConnectionPhase.symbol(medallion.phase)
        color: "white"
        size: medallion.size * 0.44
        width: size
        height: size
    }
    VeskArc {
        id: arc
        objectName: "connection-medallion-arc"
        visible: medallion.phase === "working"
        anchors.centerIn: parent
        width: medallion.size + 2 * medallion.haloInset
        height: width
        color: medallion.tint
        lineWidth: 3
        span: 0.28
        RotationAnimation on rotation {
            running: arc.visible && !VeskEnvironment.reduceMotion && !VeskEnvironment.stillEndlessAnimations
            from: 0
            to: 360
            duration: 1200
            loops: Animation.Infinite
        }
    }
}
