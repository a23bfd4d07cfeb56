import QtQuick
import Corvane.Design
import Corvane.DesignCore
import Corvane.Proxies

// The automatic switches of one group since the application started,
// in the log's order: time, from → to, and why.
Column {
    id: history
    objectName: "proxy-switch-history"
    // [{ id, dateMs, from (optional), to, reason: "unresponsive" | "preferredRecovered" }, ...]
    property var events: []
    width: 340
    padding: 16
    spacing: 8

    function tr(key) {
        void VeskEnvironment.languageRevision
        return VeskText.get(key)
    }

    Text {
        text: history.tr("Automatic switches")
        color: VeskPalette.primaryText
        font: VeskType.font(VeskType.headline, Font.DemiBold)
    }
    Text {
        visible: history.events.length === 0
        topPadding: 8
        bottomPadding: 8
        text: history.tr("No automatic switches yet.")
        color: VeskPalette.secondaryText
        font: VeskType.font(VeskType.callout)
    }
    ListView {
        id: list
        objectName: "proxy-switch-history-list"
        visible: history.events.length > 0
        width: history.width - 32
        height: Math.min(contentHeight, 280)
        clip: true
        interactive: contentHeight > height
        model: history.events
        delegate: Column {
            required property var modelData
            required property int index
            width: list.width
            Row {
                topPadding: 8
                bottomPadding: 8
                spacing: 12
                Text {
                    text: ProxyPageTexts.timeText(modelData.dateMs, true)
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption, Font.Normal, true)
                }
                Column {
                    spacing: 2
                    Row {
                        spacing: 4
                        Text {
                            text: modelData.from ? modelData.from : "\u2014"
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.callout)
                        }
                        VeskSymbol {
                            name: "arrow.right"
                            color: VeskPalette.secondaryText
                            size: 11
                            width: 11
                            height: 11
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        Text {
                            text: modelData.to
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.callout, Font.DemiBold)
                        }
                    }
                    Text {
                        text: modelData.reason === "unresponsive" ? history.tr("Previous node stopped answering")
                                                                  : history.tr("Preferred node answers again")
                        color: modelData.reason === "unresponsive" ? VeskPalette.readable(VeskPalette.orange)
                                                                   : VeskPalette.secondaryText
                        font: VeskType.font(VeskType.caption)
                    }
                }
            }
            Rectangle {
                objectName: "proxy-switch-history-divider"
                visible: index < history.events.length - 1
                width: parent.width
                height: 1
                color: VeskPalette.separator
            }
        }
    }
    Text {
        text: history.tr("Kept until Corvane quits.")
        color: VeskPalette.mutedText
        font: VeskType.font(VeskType.caption)
    }
}
