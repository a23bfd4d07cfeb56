import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The four network stages of a diagnostics run, one row each: the stage's
// symbol, its title with how it stands, and under it the running text,
// "Pending" or the last report's detail.
Column {
    id: list
    property var rows: []

    objectName: "diagnostics-stage-list"
    spacing: 12

    Repeater {
        model: list.rows
        Item {
            id: stageRow
            required property var modelData
            objectName: "diagnostics-stage-" + modelData.stage
            width: list.width
            implicitHeight: stageTexts.implicitHeight + 4
            height: implicitHeight
            VeskSymbol {
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                width: 22
                height: 18
                size: 18
                name: stageRow.modelData.symbol
                color: VeskPalette.secondaryText
            }
            Column {
                id: stageTexts
                x: 34
                y: 2
                width: parent.width - x
                spacing: 2
                Item {
                    width: parent.width
                    height: Math.max(stageTitle.implicitHeight, indicator.implicitHeight)
                    Text {
                        id: stageTitle
                        objectName: "diagnostics-stage-title"
                        anchors.left: parent.left
                        anchors.right: indicator.left
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        elide: Text.ElideRight
                        text: stageRow.modelData.title
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.body, Font.Medium)
                    }
                    DiagnosticStageIndicator {
                        id: indicator
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        status: stageRow.modelData.status
                    }
                }
                Text {
                    objectName: "diagnostics-stage-detail"
                    width: parent.width
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    text: stageRow.modelData.detail
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption)
                }
            }
        }
    }
}
