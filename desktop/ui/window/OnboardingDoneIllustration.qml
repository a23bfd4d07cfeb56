import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The completion page's drawing: the emblem with a green check badge on
// its corner. The emblem shows at once; the badge pops in a moment later
// (at once under reduce motion) and stays.
Item {
    id: illustration
    property bool hasAppeared: false

    objectName: "onboarding-done-illustration"
    width: parent ? parent.width : 200
    height: 128
    Accessible.ignored: true
    Component.onCompleted: {
        if (VeskEnvironment.reduceMotion)
            hasAppeared = true
        else
            appear.start()
    }
    Timer {
        id: appear
        interval: 150
        onTriggered: illustration.hasAppeared = true
    }

    Item {
        anchors.centerIn: parent
        width: 72
        height: 72
        CorvaneBrandTile {
            size: 72
        }
        Rectangle {
            objectName: "onboarding-done-badge"
            x: parent.width - width + 8
            y: parent.height - height + 8
            width: 30
            height: 30
            radius: 15
            antialiasing: true
            color: VeskPalette.windowBackground
            scale: illustration.hasAppeared ? 1 : 0.4
            opacity: illustration.hasAppeared ? 1 : 0
            Behavior on scale {
                enabled: !VeskEnvironment.reduceMotion
                NumberAnimation { duration: 420; easing.type: Easing.OutBack; easing.overshoot: 1.2 }
            }
            Behavior on opacity {
                enabled: !VeskEnvironment.reduceMotion
                NumberAnimation { duration: 420; easing.type: Easing.OutCubic }
            }
            Rectangle {
                anchors.centerIn: parent
                width: 14
                height: 14
                radius: 7
                color: "white"
            }
            VeskSymbol {
                anchors.centerIn: parent
                width: 28
                height: 28
                size: 28
                name: "checkmark.circle.fill"
                color: VeskPalette.green
            }
        }
    }
}
