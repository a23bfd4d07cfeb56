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
        // The template sizes a popup from nothing of its own: without these
        // its frame is empty and the text floats over the page.
        implicitWidth: implicitContentWidth + leftPadding + rightPadding
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        // Kept inside the window, also beside its right edge.
        margins: 8
        // Escape is its own shortcut rather than the popup's policy: a popup
        // that closes on Escape holds back every shortcut of the window
        // outside it, so Ctrl+5 would do nothing while the help is shown.
        closePolicy: T.Popup.CloseOnPressOutsideParent
        Shortcut {
            sequence: "Escape"
            enabled: popover.opened
            context: Qt.WindowShortcut
            onActivated: popover.close()
        }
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
