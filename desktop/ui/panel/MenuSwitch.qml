import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.Panel

// The panel's compact switch: a small track with its knob, disabled at
// 0.45 opacity; accessibility sees a check box with the given label.
T.Switch {
    id: control
    property string accessibilityLabel
    property bool isCompact: true

    implicitWidth: isCompact ? 32 : 38
    implicitHeight: isCompact ? 18 : 22
    padding: 0
    opacity: enabled ? 1 : 0.45
    focusPolicy: Qt.TabFocus
    Accessible.name: accessibilityLabel

    indicator: Rectangle {
        width: control.width
        height: control.height
        radius: height / 2
        antialiasing: true
        color: control.checked ? VeskPalette.accent : VeskPalette.alpha(VeskPalette.secondaryLabel, 0.25)
        Rectangle {
            x: control.checked ? parent.width - width - 2 : 2
            y: 2
            width: parent.height - 4
            height: width
            radius: width / 2
            antialiasing: true
            color: "white"
            border.width: 1
            border.color: Qt.rgba(0, 0, 0, 0.08)
            Behavior on x {
                enabled: !VeskEnvironment.reduceMotion
                NumberAnimation { duration: 180; easing.type: Easing.OutCubic }
            }
        }
    }
}
