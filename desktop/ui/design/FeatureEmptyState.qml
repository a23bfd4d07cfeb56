import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The full-width empty state of a feature page: a symbol, a title and a
// detail, centred in a panel at least 210 points high; read as one element
// (label the title, value the detail). Texts come localised from the host.
VeskPanel {
    id: empty
    property string symbol
    property string title
    property string detail

    implicitHeight: Math.max(210, column.implicitHeight + 48)
    Accessible.role: Accessible.StaticText
    Accessible.name: title
    Accessible.description: detail
    contentItem: Item {
        implicitHeight: column.implicitHeight
        Column {
            id: column
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 420)
            spacing: 8
            VeskSymbol {
                anchors.horizontalCenter: parent.horizontalCenter
                name: empty.symbol
                color: VeskPalette.mutedText
                size: 34
                width: 38
                height: 38
                Accessible.ignored: true
            }
            Text {
                objectName: "feature-empty-title"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: empty.title
                color: VeskPalette.primaryText
                font: VeskType.font(VeskType.title3, Font.DemiBold)
                Accessible.ignored: true
            }
            Text {
                objectName: "feature-empty-detail"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: empty.detail
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.callout)
                Accessible.ignored: true
            }
        }
    }
}
