import QtQuick
import Corvane.Design

// One section of a glass form: header (with an optional detail at its
// end), the rows on a panel with hairline dividers between them, footer
// (text, then `footerItem` when given); an empty part is left out
// entirely.
Column {
    id: section
    property string header
    property string headerDetail
    property string footer
    property Component footerItem
    default property list<Item> rows
    readonly property bool isFormSection: true

    function hasShownRowAfter(index) {
        for (let i = index + 1; i < rows.length; ++i) {
            if (rows[i] && rows[i].visible)
                return true
        }
        return false
    }

    width: parent ? parent.width : implicitWidth
    spacing: 8

    Item {
        visible: section.header.length > 0
        x: 8
        width: section.width - 16
        height: headerText.implicitHeight
        Text {
            id: headerText
            objectName: "form-section-header"
            width: parent.width - (detailText.visible ? detailText.implicitWidth + 8 : 0)
            text: section.header
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.subheadline, Font.DemiBold)
            elide: Text.ElideRight
            Accessible.role: Accessible.Heading
        }
        Text {
            id: detailText
            objectName: section.objectName.length > 0 ? section.objectName + "-header-detail" : "form-section-header-detail"
            visible: section.headerDetail.length > 0
            anchors.right: parent.right
            text: section.headerDetail
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.subheadline)
        }
    }
    VeskPanel {
        objectName: "form-section-panel"
        visible: section.rows.length > 0
        width: section.width
        contentItem: Column {
            Repeater {
                model: section.rows.length
                // A hidden row takes no room and no divider: its slot
                // stays visible (hiding it would hide the row for good) but
                // shrinks to nothing.
                Item {
                    id: slot
                    required property int index
                    readonly property Item row: section.rows[index]
                    readonly property bool shown: !!row && row.visible
                    width: section.width
                    height: shown ? Math.max(28, row.implicitHeight) + 24 : 0
                    function place() {
                        if (!row)
                            return
                        row.parent = slot
                        row.x = 16
                        row.y = Qt.binding(() => (slot.height - row.height) / 2)
                        row.width = Qt.binding(() => slot.width - 32)
                    }
                    onRowChanged: place()
                    Component.onCompleted: place()
                    Rectangle {
                        objectName: "form-row-divider"
                        visible: slot.shown && section.hasShownRowAfter(slot.index)
                        x: 16
                        width: slot.width - 16
                        height: 1
                        anchors.bottom: parent.bottom
                        color: VeskPalette.separator
                    }
                }
            }
        }
    }
    Text {
        objectName: "form-section-footer"
        visible: section.footer.length > 0
        x: 8
        width: section.width - 16
        text: section.footer
        color: VeskPalette.secondaryText
        font: VeskType.font(VeskType.subheadline)
        wrapMode: Text.Wrap
    }
    Loader {
        active: section.footerItem !== null
        visible: active
        x: 8
        width: section.width - 16
        sourceComponent: section.footerItem
    }
}
