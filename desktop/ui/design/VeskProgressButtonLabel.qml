import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A button label whose symbol gives way to a small spinner while the
// operation runs; read by accessibility as its title.
Row {
    id: label
    property string title
    property string systemImage
    property bool isWorking: false
    property color color: VeskPalette.primaryText
    property int pixelSize: VeskType.body

    spacing: 8
    Accessible.name: title
    Accessible.role: Accessible.StaticText

    Item {
        id: mark
        readonly property bool shown: label.isWorking || label.systemImage.length > 0
        width: shown ? VeskType.symbolBox(label.pixelSize) : 0
        height: VeskType.symbolBox(label.pixelSize)
        visible: shown
        anchors.verticalCenter: parent.verticalCenter

        // Either mark comes in growing from 0.6 while fading in, and leaves
        // the reverse way (at once under reduce motion).
        VeskSpinner {
            objectName: "progress-label-spinner"
            anchors.centerIn: parent
            size: parent.height * 0.9
            readonly property bool shown: label.isWorking
            visible: opacity > 0
            opacity: shown ? 1 : 0
            scale: shown ? 1 : 0.6
            Behavior on opacity {
                enabled: !VeskEnvironment.reduceMotion
                NumberAnimation { duration: VeskMotion.standardEaseOut.duration; easing: VeskMotion.standardEaseOut.easing }
            }
            Behavior on scale {
                enabled: !VeskEnvironment.reduceMotion
                NumberAnimation { duration: VeskMotion.standardEaseOut.duration; easing: VeskMotion.standardEaseOut.easing }
            }
        }
        VeskSymbol {
            objectName: "progress-label-symbol"
            anchors.centerIn: parent
            readonly property bool shown: !label.isWorking && label.systemImage.length > 0
            visible: opacity > 0
            opacity: shown ? 1 : 0
            scale: shown ? 1 : 0.6
            Behavior on opacity {
                enabled: !VeskEnvironment.reduceMotion
                NumberAnimation { duration: VeskMotion.standardEaseOut.duration; easing: VeskMotion.standardEaseOut.easing }
            }
            Behavior on scale {
                enabled: !VeskEnvironment.reduceMotion
                NumberAnimation { duration: VeskMotion.standardEaseOut.duration; easing: VeskMotion.standardEaseOut.easing }
            }
            name: label.systemImage
            color: label.color
            size: parent.height
            width: size
            height: size
        }
    }
    Text {
        objectName: "progress-label-title"
        text: label.title
        color: label.color
        font: VeskType.font(label.pixelSize)
        anchors.verticalCenter: parent.verticalCenter
    }
}
