import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A rule's type keyword as the engine spells it, never translated and
// never cut short.
Rectangle {
    id: tag
    property string kind

    implicitWidth: label.implicitWidth + 12
    implicitHeight: label.implicitHeight + 4
    width: implicitWidth
    height: implicitHeight
    radius: 4
    antialiasing: true
    color: VeskPalette.subtleFill

    Text {
        id: label
        objectName: tag.objectName.length > 0 ? tag.objectName + "-text" : ""
        anchors.centerIn: parent
        text: String(tag.kind).toUpperCase()
        color: VeskPalette.strongText
        font: VeskType.font(VeskType.caption2, Font.DemiBold, true)
    }
}
