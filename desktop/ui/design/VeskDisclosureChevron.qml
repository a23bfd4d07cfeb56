import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The chevron of an expandable section: right when collapsed, down when
// expanded, turning with the disclosure spring (at once under reduce
// motion). 12 points wide so rows keep their alignment.
Item {
    id: chevron
    property bool isExpanded: false
    implicitWidth: 12
    implicitHeight: glyph.height
    Accessible.ignored: true

    VeskSymbol {
        id: glyph
        anchors.centerIn: parent
        name: "chevron.right"
        color: VeskPalette.secondaryText
        size: VeskType.symbolBox(VeskType.caption)
        width: size
        height: size
        rotation: chevron.isExpanded ? 90 : 0
        Behavior on rotation {
            enabled: !VeskEnvironment.reduceMotion
            NumberAnimation { duration: VeskMotion.disclosure.duration; easing: VeskMotion.disclosure.easing }
        }
    }
}
