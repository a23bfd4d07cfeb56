import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// The recent diagnostic log of the application and the running provider,
// merged: filtered by source, errors and a search text, the recording
// level chosen here, and only what the user copies leaves the sheet.
// Everything is the viewer model's; the sheet keeps no state of its own.
Item {
    id: viewer
    // The viewer model; rendered alone, the fixture's map of that name.
    property var model: typeof tunnelManager !== "undefined" && tunnelManager && tunnelManager.logViewer
                        ? tunnelManager.logViewer : null
    signal done()

    readonly property var rows: model && model.rows ? model.rows : []
    readonly property bool loading: !!(model && model.isLoading)
    readonly property bool hasLines: !!(model && model.hasLines)

    objectName: "log-viewer"
    implicitWidth: 760
    implicitHeight: 600
    Accessible.role: Accessible.Pane
    Accessible.name: VeskText.get("Logs")

    function act(name, args) {
        if (model && typeof model[name] === "function")
            model[name].apply(model, args)
    }

    Rectangle {
        anchors.fill: parent
        color: VeskPalette.windowBackground
    }

    Column {
        id: content
        anchors.fill: parent
        anchors.margins: 26
        spacing: 16

        VeskSheetHeader {
            id: header
            objectName: "logs-header"
            width: parent.width
            symbol: "doc.text.fill"
            title: VeskText.get("Logs")
            subtitle: VeskText.get("Stays on this Mac. Copy only what you want to share.")
            tint: VeskPalette.indigo
        }

        // The filters, with the search and reload on the right while the
        // width allows, under them otherwise.
        Flow {
            id: controls
            width: parent.width
            spacing: 12
            Row {
                id: filters
                spacing: 12
                Column {
                    spacing: 3
                    Text {
                        text: VeskText.get("Recording")
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.caption)
                    }
                    VeskSegmentedPicker {
                        objectName: "logs-level-picker"
                        // Shows the model's state; the model answers a pick.
                        holdsChoice: false
                        controlSize: 1
                        accessibilityLabel: VeskText.get("Recording")
                        options: [{ value: 0, title: VeskText.get("Off") },
                                  { value: 1, title: VeskText.get("Standard") },
                                  { value: 2, title: VeskText.get("Verbose") }]
                        selection: viewer.model ? viewer.model.level : 0
                        onPicked: (value) => viewer.act("chooseLevel", [value])
                        T.ToolTip.visible: hovered.hovered
                        T.ToolTip.text: VeskText.get("Applies at once, also to the running network extension.")
                        HoverHandler { id: hovered }
                    }
                }
                Column {
                    spacing: 3
                    Text {
                        text: VeskText.get("Source")
                        color: VeskPalette.secondaryText
                        font: VeskType.font(VeskType.caption)
                    }
                    VeskSegmentedPicker {
                        objectName: "logs-source-picker"
                        // Shows the model's state; the model answers a pick.
                        holdsChoice: false
                        controlSize: 1
                        accessibilityLabel: VeskText.get("Source")
                        options: [{ value: 0, title: VeskText.get("All") },
                                  { value: 1, title: VeskText.get("App") },
                                  { value: 2, title: VeskText.get("Network extension") }]
                        selection: viewer.model ? viewer.model.process : 0
                        onPicked: (value) => { if (viewer.model) viewer.model.process = value }
                    }
                }
                T.CheckBox {
                    id: errorsOnly
                    objectName: "logs-errors-only"
                    anchors.bottom: parent.bottom
                    checked: !!(viewer.model && viewer.model.showsErrorsOnly)
                    // A click flips `checked` and so cuts its binding: hand the
                    // wish to the model and show its answer again.
                    onToggled: {
                        const wanted = checked
                        checked = Qt.binding(() => !!(viewer.model && viewer.model.showsErrorsOnly))
                        if (viewer.model)
                            viewer.model.showsErrorsOnly = wanted
                    }
                    text: VeskText.get("Errors only")
                    implicitWidth: box.width + 6 + label.implicitWidth
                    implicitHeight: 24
                    Accessible.name: text
                    indicator: Rectangle {
                        id: box
                        width: 14
                        height: 14
                        radius: 3
                        anchors.verticalCenter: parent.verticalCenter
                        color: errorsOnly.checked ? VeskPalette.accent : VeskPalette.controlBackground
                        border.width: 1
                        border.color: errorsOnly.checked ? VeskPalette.accent : VeskPalette.separator
                        VeskSymbol {
                            anchors.centerIn: parent
                            visible: errorsOnly.checked
                            name: "checkmark"
                            color: "white"
                            size: 9
                            width: 9
                            height: 9
                        }
                    }
                    contentItem: Text {
                        id: label
                        leftPadding: box.width + 6
                        verticalAlignment: Text.AlignVCenter
                        text: errorsOnly.text
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.callout)
                    }
                }
            }
            Item {
                // The search group keeps to the right edge when it fits
                // on the filters' row.
                width: Math.max(0, controls.width - filters.width - search.width - 24)
                height: 1
                visible: width >= 8
            }
            Row {
                id: search
                spacing: 12
                height: filters.height
                VeskSearchField {
                    objectName: "logs-search-field"
                    anchors.bottom: parent.bottom
                    width: 180
                    prompt: VeskText.get("Search logs")
                    accessibilityIdentifier: "logs-search-field"
                    text: viewer.model ? viewer.model.searchText : ""
                    onTextChanged: if (viewer.model && viewer.model.searchText !== text) viewer.model.searchText = text
                }
                VeskBorderedButton {
                    objectName: "logs-refresh"
                    anchors.bottom: parent.bottom
                    symbol: "arrow.triangle.2.circlepath"
                    text: VeskText.get("Refresh")
                    enabled: !viewer.loading
                    onClicked: viewer.act("reload", [])
                }
            }
        }

        Item {
            id: listArea
            width: parent.width
            height: content.height - header.height - controls.height - footer.height - 3 * content.spacing

            Column {
                objectName: "logs-empty"
                visible: !viewer.hasLines && !viewer.loading
                anchors.centerIn: parent
                width: Math.min(parent.width, 420)
                spacing: 8
                VeskSymbol {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "doc.text.fill"
                    color: VeskPalette.mutedText
                    size: 32
                    width: 32
                    height: 32
                }
                Text {
                    objectName: "logs-empty-title"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: VeskText.get("No log entries")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.title3, Font.DemiBold)
                }
                Text {
                    objectName: "logs-empty-description"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: viewer.model ? (viewer.model.emptyStateDescription || "") : ""
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.callout)
                }
            }

            Rectangle {
                anchors.fill: parent
                visible: viewer.hasLines || viewer.loading
                radius: 10
                color: VeskPalette.alpha(VeskPalette.secondaryText, 0.06)
                ListView {
                    id: list
                    objectName: "logs-list"
                    anchors.fill: parent
                    anchors.margins: 12
                    clip: true
                    spacing: 2
                    model: viewer.rows
                    boundsBehavior: Flickable.StopAtBounds
                    delegate: Row {
                        required property var modelData
                        width: list.width
                        spacing: 8
                        Accessible.role: Accessible.StaticText
                        Accessible.name: modelData.time + " " + modelData.source + " " + modelData.text
                        Text {
                            text: modelData.time
                            color: VeskPalette.mutedText
                            font: VeskType.font(VeskType.caption, Font.Normal, true)
                        }
                        Text {
                            width: 48
                            text: modelData.source
                            color: VeskPalette.secondaryText
                            font: VeskType.font(VeskType.caption, Font.Normal, true)
                        }
                        TextEdit {
                            width: parent.width - x
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            text: modelData.text
                            color: modelData.isError ? VeskPalette.readable(VeskPalette.red) : VeskPalette.primaryText
                            font: VeskType.font(VeskType.caption, Font.Normal, true)
                        }
                    }
                }
                Column {
                    objectName: "logs-no-results"
                    visible: viewer.hasLines && viewer.rows.length === 0
                    anchors.centerIn: parent
                    spacing: 6
                    VeskSymbol {
                        anchors.horizontalCenter: parent.horizontalCenter
                        name: "magnifyingglass"
                        color: VeskPalette.mutedText
                        size: 28
                        width: 28
                        height: 28
                    }
                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: VeskText.format("No Results for “%@”",
                                                              [viewer.model ? viewer.model.searchText : ""])
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.headline)
                    }
                }
            }
        }

        Item {
            id: footer
            width: parent.width
            height: 28
            Text {
                objectName: "logs-count"
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                text: viewer.model ? (viewer.model.countText || "") : ""
                color: VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption)
            }
            Row {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                VeskBorderedButton {
                    objectName: "logs-copy"
                    text: VeskText.get("Copy")
                    enabled: !!(viewer.model && viewer.model.canCopy)
                    onClicked: viewer.act("copyVisibleLines", [])
                }
                VeskBorderedButton {
                    objectName: "logs-done"
                    prominent: true
                    text: VeskText.get("Done")
                    onClicked: viewer.done()
                }
            }
        }
    }
    Keys.onReturnPressed: viewer.done()
    Keys.onEnterPressed: viewer.done()
}
