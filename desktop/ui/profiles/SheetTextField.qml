import QtQuick
import QtQuick.Templates as T
import Corvane.Design

// The rounded-border text field of sheets. A `secret` field hides what is
// typed and keeps it out of the accessibility text.
T.TextField {
    id: field
    property bool secret: false
    property bool monospaced: false
    property bool invalid: false

    implicitWidth: 240
    implicitHeight: 28
    leftPadding: 8
    rightPadding: 8
    verticalAlignment: TextInput.AlignVCenter
    font: VeskType.font(VeskType.body, Font.Normal, field.monospaced)
    color: VeskPalette.primaryText
    placeholderTextColor: VeskPalette.secondaryText
    selectionColor: VeskPalette.alpha(VeskPalette.accent, 0.35)
    echoMode: secret ? TextInput.Password : TextInput.Normal
    passwordCharacter: "\u2022"
    selectByMouse: true
    opacity: enabled ? 1 : 0.6
    Accessible.name: placeholderText
    Accessible.passwordEdit: secret

    // The template's field draws no placeholder of its own.
    Text {
        objectName: field.objectName.length > 0 ? field.objectName + "-placeholder" : ""
        x: field.leftPadding
        y: field.topPadding
        width: field.width - field.leftPadding - field.rightPadding
        height: field.height - field.topPadding - field.bottomPadding
        visible: field.text.length === 0 && field.preeditText.length === 0
        text: field.placeholderText
        color: field.placeholderTextColor
        font: field.font
        horizontalAlignment: field.horizontalAlignment
        verticalAlignment: field.verticalAlignment
        elide: Text.ElideRight
        Accessible.ignored: true
    }

    background: Rectangle {
        radius: 5
        color: VeskPalette.textBackground
        border.width: field.activeFocus ? 1.5 : 1
        border.color: field.invalid ? VeskPalette.alpha(VeskPalette.red, 0.7)
                    : field.activeFocus ? VeskPalette.alpha(VeskPalette.accent, 0.6) : VeskPalette.separator
    }
}
