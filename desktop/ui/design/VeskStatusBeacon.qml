import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A dot for a connection state, by precedence connected, connecting,
// failed, idle: a soft green halo when connected, an orange arc turning
// once a second while connecting (still, from twelve o'clock, under reduce
// motion).
Item {
    id: beacon
    property bool isConnected: false
    property bool isConnecting: false
    property bool isFailed: false
    property real size: 8

    readonly property string state_: isConnected ? "connected" : isConnecting ? "connecting" : isFailed ? "failed" : "idle"
    implicitWidth: size * 2.2
    implicitHeight: size * 2.2

    Rectangle {
        id: halo
        objectName: "beacon-halo"
        anchors.centerIn: parent
        width: beacon.size * 1.8
        height: width
        radius: width / 2
        antialiasing: true
        color: VeskPalette.alpha(VeskPalette.green, 0.22)
        opacity: beacon.isConnected ? 1 : 0
        scale: beacon.isConnected ? 1 : 0.5
        visible: opacity > 0
        Behavior on opacity {
            enabled: !VeskEnvironment.reduceMotion
            NumberAnimation { duration: VeskMotion.standardSpring.duration; easing: VeskMotion.standardSpring.easing }
        }
        Behavior on scale {
            enabled: !VeskEnvironment.reduceMotion
            NumberAnimation { duration: VeskMotion.standardSpring.duration; easing: VeskMotion.standardSpring.easing }
        }
    }
    Item {
        id: arcFrame
        readonly property bool shown: !beacon.isConnected && beacon.isConnecting
        anchors.centerIn: parent
        width: beacon.size * 1.8
        height: width
        opacity: shown ? 1 : 0
        visible: opacity > 0
        // Under reduce motion the still arc starts at twelve o'clock.
        rotation: VeskEnvironment.reduceMotion ? -90 : 0
        Behavior on opacity {
            enabled: !VeskEnvironment.reduceMotion
            NumberAnimation { duration: VeskMotion.standardEaseOut.duration; easing: VeskMotion.standardEaseOut.easing }
        }
        VeskArc {
            id: arc
            objectName: "beacon-arc"
            anchors.fill: parent
            color: VeskPalette.orange
            lineWidth: 1.5
            span: 0.3
            RotationAnimation on rotation {
                from: 0
                to: 360
                duration: 1000
                loops: Animation.Infinite
                running: arcFrame.visible && !VeskEnvironment.reduceMotion && !VeskEnvironment.stillEndlessAnimations
                onRunningChanged: if (!running) arc.rotation = 0
            }
        }
    }
    Rectangle {
        objectName: "beacon-dot"
        anchors.centerIn: parent
        width: beacon.size
        height: width
        radius: width / 2
        antialiasing: true
        color: beacon.isConnected ? VeskPalette.green
             : beacon.isConnecting ? VeskPalette.orange
             : beacon.isFailed ? VeskPalette.red
             : VeskPalette.alpha(VeskPalette.secondaryLabel, 0.6)
        Behavior on color {
            enabled: !VeskEnvironment.reduceMotion
            ColorAnimation { duration: VeskMotion.standardEaseOut.duration; easing: VeskMotion.standardEaseOut.easing }
        }
    }
}
