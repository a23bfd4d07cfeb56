import QtQuick
import Corvane.Design
import Corvane.DesignCore

// A caption over a bounded, scrolling list of node names: which nodes a
// setting affects.
Column {
    id: preview
    property string caption
    property var members: []
    spacing: 8

    Text {
        objectName: "override-preview-count"
        leftPadding: 8
        text: preview.caption
        color: VeskPalette.primaryText
        font: VeskType.font(VeskType.callout, Font.DemiBold)
    }
    VeskPanel {
        width: preview.width
        contentItem: Flickable {
            implicitHeight: Math.min(180, memberColumn.implicitHeight + 16)
            contentHeight: memberColumn.implicitHeight + 16
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Column {
                id: memberColumn
                y: 8
                width: preview.width
                Repeater {
                    model: preview.members
                    Row {
                        required property string modelData
                        height: 36
                        leftPadding: 12
                        spacing: 8
                        VeskRegionCode { name: modelData; reservesSlot: true; anchors.verticalCenter: parent.verticalCenter }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            width: preview.width - 80
                            text: modelData
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.callout)
                            elide: Text.ElideMiddle
                        }
                    }
                }
            }
        }
    }
}
