import QtQuick
import Corvane.Design
import Corvane.Panel
import Corvane.DesignCore

// The connection at a glance: a round tile tinted by the phase (idle,
// working, connected, failed) with the shield symbol. Decorative.
Item {
    id: medallion
    property string phase: "idle"
    property real size: 40
    readonly property color tint: phase === "connected" ? VeskPalette.green
                                 : phase === "working" ? VeskPalette.orange
                                 : phase === "failed" ? VeskPalette.red : VeskPalette.secondaryLabel

    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        antialiasing: true
        gradient: Gradient {
            GradientStop { position: 0; color: VeskPalette.gradientTop(medallion.tint) }
            GradientStop { position: 1; color: medallion.tint }
        }
        Behavior on opacity { enabled: !VeskEnvironment.reduceMotion; NumberAnimation { duration: 180 } }
    }
    VeskSymbol {
        anchors.centerIn: parent
        name: medallion.phase === "failed" ? "exclamationmark.triangle.fill" : "shield.fill"
        color: "white"
        size: VeskType.symbolBox(0.45 * medallion.size)
        width: size
        height: size
    }
}
