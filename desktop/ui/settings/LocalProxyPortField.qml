import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.Settings

// A loopback port: "127.0.0.1:" and a small field that commits a changed
// whole number on Return or when focus leaves, then shows the stored port
// again (the model publishes the new one when it accepts it).
Row {
    id: field
    property string title
    property real port: 0
    property string identifier
    property var commit: function (value) {}

    spacing: 4
    function commitText() {
        const result = SettingsLogic.portCommit(input.text, field.port)
        if (result.commits)
            field.commit(result.value)
        input.text = String(field.port)
    }
    onPortChanged: input.text = String(port)

    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: "127.0.0.1:"
        color: VeskPalette.mutedText
        font: VeskType.font(VeskType.body, Font.Normal, true)
    }
    Rectangle {
        width: 64
        height: 24
        radius: 5
        color: VeskPalette.textBackground
        border.width: 1
        border.color: input.activeFocus ? VeskPalette.accent : VeskPalette.separator
        TextInput {
            id: input
            objectName: field.identifier
            anchors.fill: parent
            anchors.leftMargin: 6
            anchors.rightMargin: 6
            verticalAlignment: TextInput.AlignVCenter
            horizontalAlignment: TextInput.AlignRight
            text: String(field.port)
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.body, Font.Normal, true)
            enabled: field.enabled
            Accessible.name: field.title
            onAccepted: field.commitText()
            onActiveFocusChanged: if (!activeFocus) field.commitText()
        }
    }
}
