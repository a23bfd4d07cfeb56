import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A stylised application window of the first-run drawings: three title
// bar dots, four text lines and, when given, a symbol over them.
Rectangle {
    id: window
    property string symbol
    property color symbolColor: VeskPalette.accent
    property bool isHighlighted: false

    width: 132
    height: 92
    radius: 8
    antialiasing: true
    color: VeskPalette.controlBackground
    border.width: isHighlighted ? 2 : 1
    border.color: isHighlighted ? VeskPalette.accent : VeskPalette.separator

    Column {
        x: 8
        y: 8
        width: window.width - 16
        height: window.height - 16
        spacing: 4
        Row {
            spacing: 4
            Repeater {
                model: [VeskPalette.red, VeskPalette.orange, VeskPalette.green]
                Rectangle {
                    required property color modelData
                    width: 6
                    height: 6
                    radius: 3
                    antialiasing: true
                    color: modelData
                }
            }
        }
        Item {
            width: parent.width
            height: parent.height - 10
            Column {
                spacing: 4
                Repeater {
                    model: 4
                    // The lines run 0.62 and 0.44 of the window's outer
                    // width alternately, the longer first.
                    Rectangle {
                        required property int index
                        objectName: "onboarding-mini-window-line"
                        width: (index % 2 === 0 ? 0.62 : 0.44) * window.width
                        height: 4
                        radius: 2
                        color: VeskPalette.chipFill
                    }
                }
            }
            VeskSymbol {
                visible: window.symbol.length > 0
                anchors.centerIn: parent
                width: 30
                height: 30
                size: 30
                name: window.symbol
                color: window.symbolColor
            }
        }
    }
}
