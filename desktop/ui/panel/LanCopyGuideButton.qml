import QtQuick
import Corvane.Design
import Corvane.Panel
import Corvane.DesignCore

// Copies the LAN guide and confirms with a green "Copied" for 1.6 s after
// the last copy (a newer copy restarts the time).
VeskGlassCapsuleButton {
    id: button
    property string guideText
    property bool didCopy: false

    leftPadding: 10
    rightPadding: 10
    implicitHeight: 26
    font: VeskType.font(VeskType.caption, Font.Medium)
    text: VeskText.get(didCopy ? "Copied" : "Copy Guide")
    Accessible.name: text
    onClicked: {
        PanelLogic.copyText(guideText)
        didCopy = true
        reset.restart()
    }
    contentItem: Row {
        spacing: 2
        VeskSymbol {
            anchors.verticalCenter: parent.verticalCenter
            name: button.didCopy ? "checkmark" : "doc.on.doc"
            color: button.didCopy ? VeskPalette.readable(VeskPalette.green) : VeskPalette.primaryText
            size: VeskType.symbolBox(VeskType.caption)
            width: size
            height: size
        }
        Text {
            objectName: button.objectName + "-label"
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            font: button.font
            color: button.didCopy ? VeskPalette.readable(VeskPalette.green) : VeskPalette.primaryText
        }
    }
    Timer {
        id: reset
        interval: 1600
        onTriggered: button.didCopy = false
    }
}
