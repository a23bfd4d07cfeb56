import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The picture at the top of a first-run page: the brand tile on soft
// rings, with the page's mark ("network", "privacy" or "done") beside it.
// It rises in once when shown (at once under reduce motion).
Item {
    id: illustration
    property string kind: "network"
    readonly property color tint: kind === "privacy" ? VeskPalette.blue : kind === "done" ? VeskPalette.green
                                                                               : VeskPalette.indigo
    width: parent ? parent.width : 200
    height: 120

    Item {
        id: art
        anchors.horizontalCenter: parent.horizontalCenter
        width: 132
        height: 120
        opacity: 1
        Rectangle {
            anchors.centerIn: parent
            width: 118; height: 118; radius: 59
            color: VeskPalette.alpha(illustration.tint, 0.08)
        }
        Rectangle {
            anchors.centerIn: parent
            width: 90; height: 90; radius: 45
            color: VeskPalette.alpha(illustration.tint, 0.14)
        }
        CorvaneBrandTile {
            anchors.centerIn: parent
            size: 60
            isActive: illustration.kind === "done"
        }
        VeskIconTile {
            x: parent.width - 40
            y: parent.height - 44
            symbol: illustration.kind === "privacy" ? "hand.raised" : illustration.kind === "done" ? "checkmark"
                                                                                                   : "bolt.shield"
            color: illustration.tint
            size: 34
        }
        NumberAnimation on opacity {
            from: VeskEnvironment.reduceMotion ? 1 : 0
            to: 1
            duration: VeskEnvironment.reduceMotion ? 0 : VeskMotion.standardSpring.duration
        }
    }
}
