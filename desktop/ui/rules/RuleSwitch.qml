import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// The small on/off switch of a rule row. It shows `on` as the page hands
// it in (the stored rule) and reports a click without flipping itself, so
// a change the store refuses snaps back when the list comes again.
T.AbstractButton {
    id: control
    property bool on: false
    property string label

    implicitWidth: 30
    implicitHeight: 18
    focusPolicy: Qt.TabFocus
    Accessible.role: Accessible.CheckBox
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: on

    background: Rectangle {
        radius: height / 2
        antialiasing: true
        color: control.on ? VeskPalette.accent : VeskPalette.alpha(VeskPalette.secondaryLabel, 0.25)
        Rectangle {
            x: control.on ? parent.width - width - 2 : 2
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
                NumberAnimation { duration: VeskMotion.toggle.duration; easing: VeskMotion.toggle.easing }
            }
        }
    }
}
