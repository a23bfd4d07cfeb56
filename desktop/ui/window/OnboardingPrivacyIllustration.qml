import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The privacy page's drawing: three application windows, the front one
// highlighted and marked with a locked shield. It fades in once with a
// short spring (at once under reduce motion) and stays still.
Item {
    id: illustration
    property bool hasAppeared: false

    objectName: "onboarding-privacy-illustration"
    width: parent ? parent.width : 360
    height: 128
    Accessible.ignored: true
    Component.onCompleted: hasAppeared = true

    Item {
        anchors.fill: parent
        opacity: illustration.hasAppeared ? 1 : 0
        Behavior on opacity {
            enabled: !VeskEnvironment.reduceMotion
            NumberAnimation { duration: 420; easing.type: Easing.OutCubic }
        }
        OnboardingMiniWindow {
            x: (parent.width - width) / 2 - 96
            y: (parent.height - height) / 2 + 8
            width: 132
            height: 92
            rotation: -8
        }
        OnboardingMiniWindow {
            x: (parent.width - width) / 2 + 96
            y: (parent.height - height) / 2 + 8
            width: 132
            height: 92
            rotation: 8
        }
        OnboardingMiniWindow {
            objectName: "onboarding-privacy-front-window"
            anchors.centerIn: parent
            width: 156
            height: 108
            symbol: "lock.shield.fill"
            isHighlighted: true
            scale: illustration.hasAppeared ? 1 : 0.92
            Behavior on scale {
                enabled: !VeskEnvironment.reduceMotion
                NumberAnimation { duration: 420; easing.type: Easing.OutCubic }
            }
        }
    }
}
