import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The network setup page's drawing: this computer and its shield on one
// side, the servers and the world on the other, the emblem in the middle,
// fanned out. It fades in once with a short spring (at once under reduce
// motion) and stays still.
Item {
    id: illustration
    property bool hasAppeared: false

    objectName: "onboarding-network-illustration"
    width: parent ? parent.width : 280
    height: 128
    Accessible.ignored: true
    Component.onCompleted: hasAppeared = true

    Row {
        anchors.centerIn: parent
        spacing: -8
        opacity: illustration.hasAppeared ? 1 : 0
        Behavior on opacity {
            enabled: !VeskEnvironment.reduceMotion
            NumberAnimation { duration: 420; easing.type: Easing.OutCubic }
        }
        VeskIconTile { anchors.verticalCenter: parent.verticalCenter; symbol: "laptopcomputer"; color: VeskPalette.signal("secondary"); size: 44; rotation: -10 }
        VeskIconTile { anchors.verticalCenter: parent.verticalCenter; symbol: "bolt.shield.fill"; color: VeskPalette.blue; size: 56; rotation: -4 }
        CorvaneBrandTile {
            anchors.verticalCenter: parent.verticalCenter
            size: 72
            z: 1
            scale: illustration.hasAppeared ? 1 : 0.9
            Behavior on scale {
                enabled: !VeskEnvironment.reduceMotion
                NumberAnimation { duration: 420; easing.type: Easing.OutCubic }
            }
        }
        VeskIconTile { anchors.verticalCenter: parent.verticalCenter; symbol: "server.rack"; color: VeskPalette.indigo; size: 56; rotation: 4 }
        VeskIconTile { anchors.verticalCenter: parent.verticalCenter; symbol: "globe"; color: VeskPalette.teal; size: 44; rotation: 10 }
    }
}
