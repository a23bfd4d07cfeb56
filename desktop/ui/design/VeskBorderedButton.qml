import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// A bordered button of a page toolbar: a symbol, a title or both;
// prominent fills it with its tint. Pressed it dims, disabled it stands
// at 0.45.
T.Button {
    id: control
    property string symbol
    property bool showsTitle: true
    property bool prominent: false
    property color tint: VeskPalette.accent
    property bool showsIndicator: false
    // 0 regular, 1 small.
    property int controlSize: 0

    leftPadding: showsTitle ? 12 : 8
    rightPadding: showsTitle ? 12 : 8
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: controlSize === 1 ? 24 : 28
    opacity: !enabled ? 0.45 : pressed ? 0.8 : 1
    font: VeskType.font(controlSize === 1 ? VeskType.subheadline : VeskType.callout, Font.Medium)
    Accessible.name: text

    contentItem: Row {
        spacing: 6
        VeskSymbol {
            visible: control.symbol.length > 0
            name: control.symbol
            size: 15
            width: 15
            height: 15
            color: control.prominent ? "white" : VeskPalette.primaryText
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            visible: control.showsTitle && control.text.length > 0
            text: control.text
            font: control.font
            color: control.prominent ? "white" : VeskPalette.primaryText
            anchors.verticalCenter: parent.verticalCenter
        }
        VeskSymbol {
            visible: control.showsIndicator
            name: "chevron.right"
            rotation: 90
            size: 9
            width: 9
            height: 9
            color: VeskPalette.secondaryText
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: Rectangle {
        radius: 7
        antialiasing: true
        color: control.prominent ? control.tint : VeskPalette.controlBackground
        border.width: control.prominent ? 0 : 1
        border.color: VeskPalette.separator
    }
}
