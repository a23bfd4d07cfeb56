import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A 2.5-point line along which a glowing accent segment sweeps without
// end; under reduce motion the segment stands still near the middle.
Item {
    id: bar
    property real phase: -0.5
    readonly property real segmentWidth: Math.max(0.45 * width, 120)

    implicitHeight: 2.5
    clip: true

    Rectangle {
        objectName: "luminous-segment"
        width: bar.segmentWidth
        height: 2.5
        x: bar.width * bar.phase
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 0.2; color: VeskPalette.alpha(VeskPalette.accent, 0.3) }
            GradientStop { position: 0.5; color: VeskPalette.accent }
            GradientStop { position: 0.8; color: VeskPalette.alpha(VeskPalette.accent, 0.3) }
            GradientStop { position: 1; color: "transparent" }
        }
    }

    // The sweep runs only while the bar shows: started once and left
    // running, it kept the window drawing every frame (a busy core) long
    // after the connection attempt that showed it.
    readonly property real restingPhase: VeskEnvironment.reduceMotion ? 0.275
                                         : VeskEnvironment.stillEndlessAnimations ? 0.1 : -0.5
    NumberAnimation on phase {
        id: sweep
        from: -0.5
        to: 1.1
        duration: 1300
        loops: Animation.Infinite
        running: bar.visible && !VeskEnvironment.reduceMotion && !VeskEnvironment.stillEndlessAnimations
        onRunningChanged: if (!running) bar.phase = bar.restingPhase
    }
    Component.onCompleted: if (!sweep.running) phase = restingPhase
}
