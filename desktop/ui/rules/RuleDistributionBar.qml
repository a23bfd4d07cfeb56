import QtQuick
import Corvane.Design

// The share of proxy, direct and reject rules in one thin capsule, dimmed
// when the routing mode does not match rules.
Item {
    id: bar
    objectName: "rule-distribution-bar"
    property int directCount: 0
    property int proxyCount: 0
    property int rejectCount: 0
    property int totalCount: 0
    property string routingMode: "rule"
    readonly property real divisor: totalCount > 1 ? totalCount : 1
    readonly property string summary: [
        VeskText.format("Proxy rules: %lld", [proxyCount]),
        VeskText.format("Direct rules: %lld", [directCount]),
        VeskText.format("Reject rules: %lld", [rejectCount])].join(" \u00b7 ")

    implicitWidth: 120
    implicitHeight: 6
    opacity: routingMode === "rule" ? 1 : 0.4
    Accessible.role: Accessible.Indicator
    Accessible.name: summary

    Rectangle {
        anchors.fill: parent
        radius: 3
        color: VeskPalette.faintFill
    }
    Item {
        anchors.fill: parent
        clip: true
        Row {
            spacing: 2
            Repeater {
                model: [{ count: bar.proxyCount, color: VeskPalette.indigo },
                        { count: bar.directCount, color: VeskPalette.green },
                        { count: bar.rejectCount, color: VeskPalette.red }]
                Rectangle {
                    required property var modelData
                    visible: modelData.count >= 1
                    width: Math.max(4, bar.width * modelData.count / bar.divisor - 1)
                    height: bar.height
                    color: modelData.color
                }
            }
        }
    }
}
