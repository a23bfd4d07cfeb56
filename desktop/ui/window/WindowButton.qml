import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A bordered push button of the window's pages; `prominent` fills it with
// the accent colour, `large` gives the onboarding pages' size.
VeskPressableButton {
    id: button
    property bool prominent: false
    property bool large: false
    property bool working: false

    leftPadding: large ? 22 : 14
    rightPadding: leftPadding
    topPadding: large ? 10 : 6
    bottomPadding: topPadding
    opacity: enabled ? (showsPress ? 0.82 : 1) : 0.45
    Accessible.name: text

    background: Rectangle {
        radius: button.large ? 10 : 7
        color: button.prominent ? VeskPalette.accent : button.hovered ? VeskPalette.hoverFill : VeskPalette.controlBackground
        border.width: button.prominent ? 0 : 1
        border.color: VeskPalette.separator
    }
    contentItem: Row {
        spacing: 8
        VeskSpinner {
            visible: button.working
            size: 14
            color: button.prominent ? "white" : VeskPalette.secondaryText
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: button.text
            color: button.prominent ? "white" : VeskPalette.primaryText
            font: VeskType.font(button.large ? VeskType.body : VeskType.callout, Font.DemiBold)
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
