import QtQuick
import Corvane.Design

// The application's emblem in its own colours, fitted into a square.
// `isActive` is accepted and changes nothing on screen.
Item {
    id: tile
    property real size: 72
    property bool isActive: false

    implicitWidth: size
    implicitHeight: size
    Accessible.name: "Corvane"
    Accessible.role: Accessible.Graphic

    Image {
        anchors.fill: parent
        source: "qrc:/qt/qml/Corvane/DesignCore/brand/VeskSapphireEmblem.svg"
        sourceSize: Qt.size(tile.size, tile.size)
        fillMode: Image.PreserveAspectFit
        smooth: true
    }
}
