import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// The compact capsule button of the menu-bar panel: its label on an
// interactive glass capsule, at least 32 points high and 28 points wider
// than its text; pressed it shrinks to 0.97 and dims to 0.85, disabled it
// stands at 0.45.
T.Button {
    id: control
    leftPadding: 14
    rightPadding: 14
    topPadding: 0
    bottomPadding: 0
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: Math.max(32, implicitContentHeight)
    font: VeskType.font(VeskType.callout, Font.Medium)

    scale: control.pressed ? 0.97 : 1
    opacity: !control.enabled ? 0.45 : control.pressed ? 0.85 : 1
    Behavior on scale {
        enabled: !VeskEnvironment.reduceMotion
        NumberAnimation { duration: VeskMotion.press.duration; easing: VeskMotion.press.easing }
    }
    Behavior on opacity {
        enabled: !VeskEnvironment.reduceMotion
        NumberAnimation { duration: VeskMotion.press.duration; easing: VeskMotion.press.easing }
    }

    contentItem: Text {
        objectName: control.objectName.length > 0 ? control.objectName + "-label" : ""
        text: control.text
        font: control.font
        color: VeskPalette.primaryText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: VeskGlassSurface {
        radius: -1
        interactive: true
        highlighted: control.pressed
    }
}
