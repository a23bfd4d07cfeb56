import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// The capsule search box: magnifier, a plain text field, a clear button
// while there is text, and an outline that marks keyboard focus. Escape
// and the clear button empty the text and leave focus where it is.
Item {
    id: field
    property alias text: input.text
    property string prompt
    property string accessibilityIdentifier
    readonly property bool isFocused: input.activeFocus

    implicitWidth: 220
    implicitHeight: row.implicitHeight + 12

    function clear() {
        input.text = ""
    }

    Rectangle {
        id: capsule
        anchors.fill: parent
        radius: height / 2
        antialiasing: true
        color: VeskPalette.controlBackground
        border.color: field.isFocused ? VeskPalette.alpha(VeskPalette.accent, 0.6) : VeskPalette.separator
        border.width: field.isFocused ? 1.5 : 1
        Behavior on border.color {
            enabled: !VeskEnvironment.reduceMotion
            ColorAnimation { duration: VeskMotion.standardEaseOut.duration; easing: VeskMotion.standardEaseOut.easing }
        }
    }

    Row {
        id: row
        objectName: "search-field-row"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6

        VeskSymbol {
            name: "magnifyingglass"
            color: VeskPalette.secondaryText
            size: VeskType.symbolBox(VeskType.body)
            width: size
            height: size
            anchors.verticalCenter: parent.verticalCenter
            Accessible.ignored: true
        }
        TextInput {
            id: input
            objectName: field.accessibilityIdentifier
            width: row.width - x - (clearButton.visible ? clearButton.width + row.spacing : 0)
            anchors.verticalCenter: parent.verticalCenter
            font: VeskType.font(VeskType.body)
            color: VeskPalette.primaryText
            selectionColor: VeskPalette.alpha(VeskPalette.accent, 0.35)
            clip: true
            Accessible.name: field.prompt
            Keys.onEscapePressed: input.text = ""

            Text {
                objectName: "search-field-prompt"
                anchors.fill: parent
                visible: input.text.length === 0
                text: field.prompt
                color: VeskPalette.mutedText
                font: input.font
                elide: Text.ElideRight
            }
        }
        T.AbstractButton {
            id: clearButton
            objectName: "search-field-clear"
            implicitWidth: glyph.implicitWidth
            implicitHeight: glyph.implicitHeight
            anchors.verticalCenter: parent.verticalCenter
            visible: opacity > 0
            opacity: input.text.length > 0 ? 1 : 0
            focusPolicy: Qt.NoFocus
            Accessible.name: VeskText.get("Clear")
            onClicked: input.text = ""
            Behavior on opacity {
                enabled: !VeskEnvironment.reduceMotion
                NumberAnimation { duration: VeskMotion.standardEaseOut.duration; easing: VeskMotion.standardEaseOut.easing }
            }
            contentItem: VeskSymbol {
                id: glyph
                name: "xmark.circle.fill"
                color: VeskPalette.mutedText
                size: VeskType.symbolBox(VeskType.body)
            }
        }
    }
}
