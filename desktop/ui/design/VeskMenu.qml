import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// A context menu in the application's own look, as the window's menus:
// a rounded panel of the control colour with a hairline edge, in the light
// and the dark appearance alike. Its entries are VeskMenuItem and
// VeskMenuSeparator.
T.Menu {
    id: menu
    topPadding: 5
    bottomPadding: 5
    leftPadding: 0
    rightPadding: 0
    margins: 4
    overlap: 4
    implicitWidth: Math.max(200, contentItem.implicitWidth + leftPadding + rightPadding)
    implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding

    delegate: VeskMenuItem {}
    contentItem: ListView {
        implicitHeight: contentHeight
        // As wide as the widest entry.
        implicitWidth: {
            let widest = 0
            for (let i = 0; i < count; ++i) {
                const entry = menu.itemAt(i)
                if (entry && entry.visible)
                    widest = Math.max(widest, entry.implicitWidth)
            }
            return widest
        }
        model: menu.contentModel
        interactive: false
        clip: true
        currentIndex: menu.currentIndex
    }
    background: Rectangle {
        radius: 8
        color: VeskPalette.controlBackground
        border.color: VeskPalette.separator
    }
}
