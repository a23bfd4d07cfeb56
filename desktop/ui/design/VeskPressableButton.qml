import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// A plain button, row or card with press feedback: while pressed (and
// enabled) it shrinks to 0.985 and dims to 0.82; under reduce motion it
// only dims, without animation. A disabled button shows neither.
T.AbstractButton {
    id: control
    readonly property bool showsPress: control.pressed && control.enabled

    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    padding: 0
    scale: showsPress && !VeskEnvironment.reduceMotion ? 0.985 : 1
    opacity: showsPress ? 0.82 : 1
    Behavior on scale {
        enabled: !VeskEnvironment.reduceMotion
        NumberAnimation { duration: VeskMotion.press.duration; easing: VeskMotion.press.easing }
    }
    Behavior on opacity {
        enabled: !VeskEnvironment.reduceMotion
        NumberAnimation { duration: VeskMotion.press.duration; easing: VeskMotion.press.easing }
    }
}
