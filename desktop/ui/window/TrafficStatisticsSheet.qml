import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Window

// How much traffic this computer has counted: the totals of today, the
// last 7 or 30 days, and the split by application and by node (the ten
// largest of each), with the switch when counting is off and the clear
// command. It reads the recorded ledger through the model and starts
// nothing but loading, the switch and the clear.
FocusScope {
    id: sheet
    objectName: "traffic-statistics"
    // The window model: trafficStatisticsSummary(days),
    // isTrafficStatisticsEnabled, hasRecordedTrafficStatistics and the
    // three actions; a fixture of the same shape in the tests.
    property var model
    // "today", "week" or "month"; each presentation starts with today.
    property string range: "today"
    property bool isClearConfirmationPresented: false
    readonly property int days: range === "month" ? 30 : range === "week" ? 7 : 1
    readonly property bool isEnabled: !!(model && model.isTrafficStatisticsEnabled)
    // A fresh summary whenever the ledger, the model or the range changes.
    readonly property var summary: {
        void (model ? model.hasRecordedTrafficStatistics : false)
        void statisticsRevision
        return model && typeof model.trafficStatisticsSummary === "function"
            ? model.trafficStatisticsSummary(days) : ({ download: 0, upload: 0, apps: [], nodes: [] })
    }
    property int statisticsRevision: 0
    readonly property double total: (summary.download || 0) + (summary.upload || 0)
    signal done()

    implicitWidth: 680
    implicitHeight: 600
    focus: true

    function call(name) {
        if (model && typeof model[name] === "function")
            model[name].apply(model, Array.prototype.slice.call(arguments, 1))
    }
    Component.onCompleted: call("loadTrafficStatistics")
    Connections {
        target: sheet.model
        ignoreUnknownSignals: true
        function onStatisticsChanged() { ++sheet.statisticsRevision }
    }
    Keys.onReturnPressed: sheet.done()
    Keys.onEnterPressed: sheet.done()

    component StatisticsRow: Item {
        id: statRow
        property string name
        // App rows: what the system reported of the app, and the icon of
        // its desktop entry; `showsIcon` only on the app rows.
        property string detail
        property string icon
        property bool showsIcon: false
        property double download
        property double upload
        property double total
        readonly property double fraction: total > 0 ? Math.min((download + upload) / total, 1) : 0
        implicitHeight: Math.max(40, rowContent.implicitHeight + 16)
        Accessible.role: Accessible.StaticText
        Accessible.name: name + ", " + ByteFormat.count(download) + ", " + ByteFormat.count(upload)
        Row {
            id: rowContent
            x: 16
            width: parent.width - 32
            anchors.verticalCenter: parent.verticalCenter
            spacing: 12
            Item {
                visible: statRow.showsIcon
                width: 20
                height: 20
                anchors.verticalCenter: parent.verticalCenter
                Accessible.ignored: true
                ApplicationIcon {
                    id: statIcon
                    objectName: "traffic-statistics-app-icon"
                    anchors.fill: parent
                    iconName: statRow.icon
                }
                VeskSymbol {
                    visible: !statIcon.found
                    anchors.fill: parent
                    name: "app"
                    color: VeskPalette.secondaryText
                    size: 20
                }
            }
            Column {
                width: parent.width - figures.width - 12 - (statRow.showsIcon ? 32 : 0)
                spacing: 4
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    width: parent.width
                    text: statRow.name
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.body)
                    elide: Text.ElideMiddle
                    HoverHandler { id: nameHover }
                    T.ToolTip.visible: nameHover.hovered
                    T.ToolTip.text: statRow.detail.length > 0 ? statRow.detail : statRow.name
                    T.ToolTip.delay: 600
                }
                Item {
                    width: parent.width
                    height: 6
                    Accessible.ignored: true
                    Rectangle { anchors.fill: parent; radius: 3; color: VeskPalette.alpha(VeskPalette.secondaryLabel, 0.12) }
                    Rectangle {
                        width: parent.width * statRow.fraction
                        height: parent.height
                        radius: 3
                        color: VeskPalette.accent
                    }
                }
            }
            Column {
                id: figures
                spacing: 2
                anchors.verticalCenter: parent.verticalCenter
                Text {
                    anchors.right: parent.right
                    text: "↓ " + ByteFormat.count(statRow.download)
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption, Font.Normal, true)
                }
                Text {
                    anchors.right: parent.right
                    text: "↑ " + ByteFormat.count(statRow.upload)
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption, Font.Normal, true)
                }
            }
        }
    }
    // "By app" or "By node": the header with the full count, then the ten
    // largest rows, or the empty text.
    component StatisticsSection: Column {
        id: section
        property string title
        property string key
        property var entries: []
        property double total
        spacing: 8
        VeskSectionHeader {
            width: parent.width
            title: section.title
            count: section.entries.length > 0 ? section.entries.length : undefined
        }
        VeskPanel {
            objectName: "traffic-statistics-" + section.key
            width: parent.width
            contentItem: Column {
                Text {
                    objectName: "traffic-statistics-" + section.key + "-empty"
                    visible: section.entries.length === 0
                    width: parent.width
                    padding: 16
                    text: WindowText.get("No traffic recorded for this period.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.subheadline)
                    wrapMode: Text.Wrap
                }
                Repeater {
                    model: section.entries.slice(0, 10)
                    Column {
                        required property var modelData
                        required property int index
                        width: parent.width
                        StatisticsRow {
                            objectName: "traffic-statistics-row-" + section.key + "-" + index
                            width: parent.width
                            name: modelData.name
                            detail: modelData.detail || ""
                            icon: modelData.icon || ""
                            showsIcon: section.key === "apps"
                            download: modelData.download
                            upload: modelData.upload
                            total: section.total
                        }
                        Rectangle {
                            visible: index < Math.min(10, section.entries.length) - 1
                            x: 16
                            width: parent.width - 16
                            height: 1
                            color: VeskPalette.separator
                        }
                    }
                }
            }
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: 12
        color: VeskPalette.windowBackground
    }
    Column {
        id: column
        x: 26
        y: 26
        width: parent.width - 52
        height: parent.height - 52
        spacing: 16

        VeskSheetHeader {
            id: header
            width: parent.width
            symbol: "chart.bar.xaxis"
            title: WindowText.get("Traffic Statistics")
            subtitle: WindowText.get("Counted on this Mac only. Nothing is uploaded.")
            tint: VeskPalette.blue
            VeskSegmentedPicker {
                objectName: "traffic-statistics-range"
                // Shows the sheet's range, which the sheet sets on a pick.
                holdsChoice: false
                accessibilityLabel: WindowText.get("Period")
                selection: sheet.range
                options: [{ value: "today", title: WindowText.get("Today") },
                          { value: "week", title: WindowText.get("7 Days") },
                          { value: "month", title: WindowText.get("30 Days") }]
                onPicked: value => sheet.range = value
            }
        }
        VeskPanel {
            id: offNotice
            objectName: "traffic-statistics-off"
            visible: !sheet.isEnabled
            width: parent.width
            padding: 16
            contentItem: Row {
                spacing: 12
                VeskSymbol {
                    name: "pause.circle"
                    color: VeskPalette.secondaryText
                    size: 16
                    width: 16
                    height: 16
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    width: offNotice.availableWidth - 16 - enableButton.width - 24
                    anchors.verticalCenter: parent.verticalCenter
                    text: WindowText.get("Statistics are off, so nothing is being counted.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.callout)
                    wrapMode: Text.Wrap
                }
                WindowButton {
                    id: enableButton
                    objectName: "traffic-statistics-enable"
                    text: WindowText.get("Turn On")
                    anchors.verticalCenter: parent.verticalCenter
                    onClicked: sheet.call("setTrafficStatisticsEnabled", true)
                }
            }
        }
        VeskPanel {
            id: totals
            width: parent.width
            padding: 16
            contentItem: Row {
                spacing: 24
                Repeater {
                    model: [["Download", "download"], ["Upload", "upload"]]
                    Column {
                        required property var modelData
                        spacing: 4
                        Accessible.role: Accessible.StaticText
                        Accessible.name: label.text + " " + value.text
                        Text {
                            id: label
                            text: WindowText.get(modelData[0])
                            color: VeskPalette.secondaryText
                            font: VeskType.font(VeskType.caption)
                        }
                        Text {
                            id: value
                            objectName: "traffic-statistics-total-" + modelData[1]
                            text: ByteFormat.count(sheet.summary[modelData[1]] || 0)
                            color: VeskPalette.primaryText
                            font: VeskType.font(20, Font.DemiBold, true)
                        }
                    }
                }
            }
        }
        Flickable {
            id: breakdown
            width: parent.width
            height: column.height - header.height - (offNotice.visible ? offNotice.height + 16 : 0) - totals.height
                    - footer.height - 16 * 3
            contentHeight: sections.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Column {
                id: sections
                width: breakdown.width
                spacing: 16
                StatisticsSection {
                    width: parent.width
                    key: "apps"
                    title: WindowText.get("By app")
                    entries: sheet.summary.apps || []
                    total: sheet.total
                }
                StatisticsSection {
                    width: parent.width
                    key: "nodes"
                    title: WindowText.get("By node")
                    entries: sheet.summary.nodes || []
                    total: sheet.total
                }
                Text {
                    objectName: "traffic-statistics-note"
                    width: parent.width
                    leftPadding: 8
                    rightPadding: 8
                    text: WindowText.get("Totals come from the network engine. The split by app and node is made from each connection’s own byte counts, closed connections included, so each split adds up to the total.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption)
                    wrapMode: Text.Wrap
                }
            }
        }
        Item {
            id: footer
            width: parent.width
            height: doneButton.height
            WindowButton {
                objectName: "traffic-statistics-clear"
                enabled: !!(sheet.model && sheet.model.hasRecordedTrafficStatistics)
                text: WindowText.get("Clear Statistics…")
                onClicked: sheet.isClearConfirmationPresented = true
                contentItem: Text {
                    text: parent.text
                    color: VeskPalette.readable(VeskPalette.red)
                    font: VeskType.font(VeskType.callout, Font.DemiBold)
                }
            }
            WindowButton {
                id: doneButton
                objectName: "traffic-statistics-done"
                anchors.right: parent.right
                prominent: true
                text: WindowText.get("Done")
                onClicked: sheet.done()
            }
        }
    }

    // The clear confirmation over the sheet.
    Rectangle {
        objectName: "traffic-statistics-clear-confirmation"
        visible: sheet.isClearConfirmationPresented
        anchors.fill: parent
        color: VeskPalette.alpha("black", 0.25)
        radius: 12
        MouseArea { anchors.fill: parent; onClicked: sheet.isClearConfirmationPresented = false }
        Rectangle {
            anchors.centerIn: parent
            width: 320
            height: confirmColumn.implicitHeight + 32
            radius: 10
            color: VeskPalette.controlBackground
            border.color: VeskPalette.separator
            MouseArea { anchors.fill: parent }
            Column {
                id: confirmColumn
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 14
                Text {
                    width: parent.width
                    text: WindowText.get("Clear all traffic statistics?")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.headline, Font.DemiBold)
                    wrapMode: Text.Wrap
                }
                Row {
                    anchors.right: parent.right
                    spacing: 8
                    WindowButton {
                        objectName: "traffic-statistics-clear-cancel"
                        text: WindowText.get("Cancel")
                        onClicked: sheet.isClearConfirmationPresented = false
                    }
                    WindowButton {
                        objectName: "traffic-statistics-clear-confirm"
                        text: WindowText.get("Clear")
                        onClicked: {
                            sheet.isClearConfirmationPresented = false
                            sheet.call("clearTrafficStatistics")
                        }
                        contentItem: Text {
                            text: parent.text
                            color: VeskPalette.readable(VeskPalette.red)
                            font: VeskType.font(VeskType.callout, Font.DemiBold)
                        }
                    }
                }
            }
        }
    }
}
