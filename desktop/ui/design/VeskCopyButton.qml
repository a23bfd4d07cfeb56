import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// A button that copies and confirms with a green check mark for 1.6 s
// after the last successful copy. `copy` performs the copy and answers
// whether it succeeded; a failed copy changes nothing. Icon-only
// (`showsTitle` false) the symbol stands alone in `symbolColor`, centred.
T.AbstractButton {
    id: control
    property string title
    property string systemImage: "doc.on.doc"
    property bool showsTitle: true
    property real symbolSize: VeskType.symbolBox(VeskType.body)
    property color symbolColor: VeskPalette.primaryText
    property var copy: function () { return false }
    property bool didCopy: false
    readonly property alias resetPending: resetTimer.running

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight
    Accessible.name: title

    onClicked: {
        if (!copy())
            return
        didCopy = true
        resetTimer.restart()
    }

    // The pending removal of the check mark; restarted by every copy and
    // stopped with the button.
    Timer {
        id: resetTimer
        interval: 1600
        onTriggered: control.didCopy = false
    }

    contentItem: Row {
        id: row
        spacing: 6
        leftPadding: control.showsTitle ? 0 : Math.max(0, (control.width - control.symbolSize) / 2)
        VeskSymbol {
            objectName: "copy-button-icon"
            name: control.didCopy ? "checkmark" : control.systemImage
            color: control.didCopy ? VeskPalette.green : control.symbolColor
            size: control.symbolSize
            width: size
            height: size
            anchors.verticalCenter: parent.verticalCenter
            Behavior on color {
                enabled: !VeskEnvironment.reduceMotion
                ColorAnimation { duration: VeskMotion.standardEaseOut.duration; easing: VeskMotion.standardEaseOut.easing }
            }
        }
        Text {
            objectName: "copy-button-title"
            visible: control.showsTitle
            text: control.title
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.body)
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
