import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Corvane.Design
import Corvane.DesignCore

// The application's main window around its content.
ApplicationWindow {
    id: window
    objectName: "main-window"
    title: "Corvane"
    width: 960
    height: 680
    minimumWidth: 780
    minimumHeight: 560
    color: VeskPalette.windowBackground

    menuBar: MainMenuBar {
        model: content.model
    }

    // Unsaved edits in an editor: closing asks first.
    onClosing: close => {
        if (!content.mayClose())
            close.accepted = false
    }

    ContentView {
        id: content
        objectName: "corvane-semantic-root"
        anchors.fill: parent
        onCloseConfirmed: window.close()
    }
}
