import QtQuick
import Corvane.Design

// One section of a glass form: header, the rows on a panel with hairline
// dividers between them, footer; an empty part is left out entirely.
Column {
    id: section
    property string header
    property string footer
    default property list<Item> rows
    readonly property bool isFormSection: true

    width: parent ? parent.width : implicitWidth
    spacing: 8

    Text {
        objectName: "form-section-header"
        visible: section.header.length > 0
        x: 8
        width: section.width - 16
        text: section.header
        color: VeskPalette.secondaryText
        font: VeskType.font(VeskType.subheadline, Font.DemiBold)
        Accessible.role: Accessible.Heading
    }
    VeskPanel {
        objectName: "form-section-panel"
        visible: section.rows.length > 0
        width: section.width
        contentItem: Column {
            Repeater {
                model: section.rows.length
                Item {
                    id: slot
                    required property int index
                    readonly property Item row: section.rows[index]
                    width: section.width
                    height: Math.max(28, row ? row.implicitHeight : 0) + 24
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
                        visible: slot.index < section.rows.length - 1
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
}
