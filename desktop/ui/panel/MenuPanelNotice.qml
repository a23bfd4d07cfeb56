import QtQuick
import Corvane.Design
import Corvane.Panel
import Corvane.DesignCore

// The one notice of the panel: a symbol, the title and up to three lines
// of explanation, and a capsule button that opens the right page of the
// main window. `notice` is what PanelLogic.notice() chose.
Item {
    id: card
    property var notice: ({ kind: "none" })
    signal openSection(string section)

    objectName: notice.identifier || "menu-notice"
    visible: notice.kind !== "none"
    width: parent ? parent.width : 348
    implicitHeight: visible ? Math.max(textColumn.implicitHeight, button.implicitHeight) + 24 : 0
    height: implicitHeight
    Accessible.role: Accessible.Grouping
    Accessible.name: notice.title || ""

    VeskGlassSurface { anchors.fill: parent; radius: 14 }
    VeskSymbol {
        id: glyph
        x: 12
        y: 12
        width: 20
        height: 20
        name: card.notice.symbol || ""
        color: VeskPalette.readable(VeskPalette.signal(card.notice.colour || "secondary"))
        size: VeskType.symbolBox(VeskType.subheadline + 2)
        Accessible.ignored: true
    }
    Column {
        id: textColumn
        anchors.left: glyph.right
        anchors.leftMargin: 8
        anchors.right: button.visible ? button.left : parent.right
        anchors.rightMargin: button.visible ? 8 : 12
        y: 12
        spacing: 2
        Text {
            objectName: "menu-notice-title"
            width: parent.width
            text: card.notice.title || ""
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.subheadline, Font.DemiBold)
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "menu-notice-message"
            width: parent.width
            text: card.notice.message || ""
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.caption)
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
        }
    }
    VeskGlassCapsuleButton {
        id: button
        objectName: "menu-notice-button"
        anchors.right: parent.right
        anchors.rightMargin: 12
        y: 12
        // A notice that only explains has no way onwards.
        visible: text !== ""
        text: card.notice.button || ""
        onClicked: card.openSection(card.notice.section)
    }
}
