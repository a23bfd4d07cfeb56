import QtQuick
import QtQuick.Templates as T
import Corvane.Design

// How much of a subscription's allowance is used and when it expires, as
// the provider last reported it: a small bar and the summary, coloured by
// the alert state. `usage` is the model's record (byte counts, dates as ISO
// text, usedFraction, remainingBytes, daysUntilExpiry and alert).
Row {
    id: line
    objectName: "subscription-usage"
    property var usage
    readonly property string alert: usage && usage.alert ? usage.alert : "normal"
    readonly property color tint: ProfileFormat.usageTint(alert)
    readonly property bool isNormal: alert === "normal"
    readonly property string summary: ProfileFormat.usageText(usage, alert)

    spacing: 8
    Accessible.role: Accessible.StaticText
    Accessible.name: summary
    // When the provider said so, on hover.
    readonly property string reportedText: usage && usage.reportedAt
                                           ? VeskText.format("Reported by the provider %@",
                                                             [ProfileFormat.shortDateTime(usage.reportedAt)]) : ""
    T.ToolTip.text: reportedText
    T.ToolTip.visible: reportedText.length > 0 && usageHover.hovered
    HoverHandler { id: usageHover }

    Rectangle {
        objectName: "subscription-usage-bar"
        visible: line.usage && line.usage.usedFraction !== undefined && line.usage.usedFraction !== null
        anchors.verticalCenter: parent.verticalCenter
        width: 96
        height: 5
        radius: 2.5
        color: VeskPalette.faintFill
        Rectangle {
            width: Math.max(4, parent.width * (line.usage && line.usage.usedFraction ? line.usage.usedFraction : 0))
            height: parent.height
            radius: parent.radius
            color: line.isNormal ? VeskPalette.accent : line.tint
        }
    }
    Text {
        objectName: "subscription-usage-text"
        anchors.verticalCenter: parent.verticalCenter
        text: line.summary
        color: line.isNormal ? VeskPalette.secondaryText : line.tint
        font: VeskType.font(VeskType.caption)
        maximumLineCount: 2
        wrapMode: Text.Wrap
    }
}
