import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// The question-mark button beside an option; a press toggles a popover
// below it with the topic's explanation.
T.AbstractButton {
    id: button
    property string topic
    property bool isPresented: false

    objectName: "help-" + topic
    implicitWidth: glyph.implicitWidth
    implicitHeight: glyph.implicitHeight
    focusPolicy: Qt.TabFocus
    Accessible.name: VeskText.format("Help: %@", [HelpTopics.title(topic)])
    T.ToolTip.text: HelpTopics.title(topic)
    onClicked: isPresented = !isPresented

    contentItem: VeskSymbol {
        id: glyph
        name: "questionmark.circle"
        color: VeskPalette.secondaryText
        size: VeskType.symbolBox(VeskType.body)
    }

    T.Popup {
        id: popover
        objectName: "help-popover-" + button.topic
        y: button.height + 6
        x: Math.round((button.width - width) / 2)
        visible: button.isPresented
        onClosed: button.isPresented = false
        padding: 0
        closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutsideParent
        contentItem: VeskHelpContent {
            topic: button.topic
            onOpenLink: link => Qt.openUrlExternally(link)
        }
        background: Rectangle {
            radius: 10
            color: VeskPalette.controlBackground
            border.width: 1
            border.color: VeskPalette.separator
        }
    }
}
