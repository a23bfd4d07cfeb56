import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The command palette over the window: a dimmed backdrop (a click on it
// closes the palette) and the palette at the top.
Item {
    id: overlay
    objectName: "command-palette-overlay"
    property var model
    signal navigate(string section)
    signal dismiss()

    Rectangle {
        objectName: "command-palette-backdrop"
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.12)
        MouseArea {
            anchors.fill: parent
            onClicked: overlay.dismiss()
        }
    }
    CommandPaletteView {
        y: 72
        anchors.horizontalCenter: parent.horizontalCenter
        model: overlay.model
        onNavigate: section => overlay.navigate(section)
        onDismiss: overlay.dismiss()
    }
}
