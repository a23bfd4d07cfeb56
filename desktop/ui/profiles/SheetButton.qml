import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// The push button of sheets and rows: "bordered" (the default), "prominent"
// (filled with its tint, the accent colour unless set, the default action)
// or "destructive";
// `small` for the compact size of rows. The label shows a spinner in front
// of the title while `isWorking`, otherwise the symbol when one is given.
T.Button {
    id: control
    property string role: "bordered"
    property bool small: false
    property string systemImage
    property bool isWorking: false
    property color tint: VeskPalette.accent
    readonly property bool isProminent: role === "prominent"

    leftPadding: small ? 10 : 14
    rightPadding: small ? 10 : 14
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: small ? 24 : 30
    opacity: enabled ? 1 : 0.45
    focusPolicy: Qt.TabFocus

    contentItem: VeskProgressButtonLabel {
        objectName: control.objectName.length > 0 ? control.objectName + "-label" : ""
        title: control.text
        systemImage: control.systemImage
        isWorking: control.isWorking
        pixelSize: control.small ? VeskType.subheadline : VeskType.callout
        color: control.isProminent ? "white"
             : control.role === "destructive" ? VeskPalette.readable(VeskPalette.red) : VeskPalette.primaryText
    }
    background: Rectangle {
        radius: 6
        antialiasing: true
        color: control.isProminent ? (control.down ? Qt.darker(control.tint, 1.15) : control.tint)
             : (control.down ? VeskPalette.hoverFill : VeskPalette.controlBackground)
        border.width: control.isProminent ? 0 : 1
        border.color: control.visualFocus ? VeskPalette.alpha(VeskPalette.accent, 0.7) : VeskPalette.separator
    }
}
