import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A number shown in place that rolls to its new value: the new digits come
// in from below (from above when `countsDown`) with the numeric spring;
// under reduce motion the number changes at once.
Item {
    id: numeric
    property var value: 0
    property bool countsDown: false
    property color color: VeskPalette.secondaryText
    property font font: VeskType.font(VeskType.caption, Font.Medium)
    property real roll: 0

    readonly property string text: String(value)
    implicitWidth: current.implicitWidth
    implicitHeight: current.implicitHeight
    clip: true

    onValueChanged: {
        if (!VeskEnvironment.reduceMotion) {
            rolling.stop()
            roll = 1
            rolling.start()
        }
    }

    Text {
        id: current
        objectName: "numeric-text"
        text: numeric.text
        color: numeric.color
        font: numeric.font
        y: (numeric.countsDown ? -1 : 1) * numeric.roll * height
        opacity: 1 - numeric.roll
    }
    NumberAnimation {
        id: rolling
        target: numeric
        property: "roll"
        to: 0
        duration: VeskMotion.numeric.duration
        easing: VeskMotion.numeric.easing
    }
}
