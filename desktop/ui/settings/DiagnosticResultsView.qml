import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The verdict of the last diagnostics run: its symbol and title in the
// verdict's tint, the run's duration, and what it means, on a panel of
// that tint.
VeskStrokedPanel {
    id: results
    property var diagnostics: ({})
    readonly property string tintName: diagnostics.verdictTint || "secondary"

    objectName: "diagnostics-results"
    tint: VeskPalette.signal(tintName)
    contentItem: Column {
        spacing: 8
        Item {
            width: parent.width
            height: Math.max(verdictSymbol.height, verdictTitle.implicitHeight)
            VeskSymbol {
                id: verdictSymbol
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                width: 20
                height: 20
                size: 20
                name: results.diagnostics.verdictSymbol || "questionmark.circle.fill"
                color: VeskPalette.readable(results.tint)
            }
            Text {
                id: verdictTitle
                objectName: "diagnostics-verdict"
                anchors.left: verdictSymbol.right
                anchors.leftMargin: 8
                anchors.right: duration.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                wrapMode: Text.Wrap
                text: results.diagnostics.verdictTitle || ""
                color: VeskPalette.readable(results.tint)
                font: VeskType.font(VeskType.body, Font.Bold)
            }
            Text {
                id: duration
                objectName: "diagnostics-duration"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: results.diagnostics.durationText || ""
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption, Font.Normal, true)
            }
        }
        Text {
            objectName: "diagnostics-explanation"
            width: parent.width
            wrapMode: Text.Wrap
            text: results.diagnostics.verdictExplanation || ""
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.caption)
        }
    }
}
