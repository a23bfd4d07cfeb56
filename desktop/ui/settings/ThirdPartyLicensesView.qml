import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Settings

// The open-source notices: while the report is read a spinner, when it
// cannot be used one message; otherwise a searchable list of the
// components with their count, and the selected one's licence, source
// and every notice that applies to it.
Item {
    id: browser
    property string selectedId
    readonly property var filteredComponents: report.state === "loaded" ? report.filtered(search.text) : []
    readonly property var selectedComponent: {
        const all = report.state === "loaded" ? report.components : []
        for (let i = 0; i < all.length; ++i) {
            if (all[i].id === selectedId)
                return all[i]
        }
        return null
    }

    objectName: "third-party-licenses-view"
    implicitWidth: 760
    implicitHeight: 600

    LicenseReportModel {
        id: report
        onStateChanged: {
            if (state === "loaded" && components.length > 0 && browser.selectedId.length === 0)
                browser.selectedId = components[0].id
        }
    }

    VeskSpinner {
        objectName: "licenses-loading"
        visible: report.state === "loading"
        anchors.centerIn: parent
        size: 18
        Accessible.name: VeskText.get("Open-Source Software")
    }
    Column {
        objectName: "licenses-unavailable"
        visible: report.state === "failed"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 8
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: VeskText.get("License notices unavailable")
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.title3, Font.DemiBold)
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: VeskText.get("The bundled notice file could not be verified. Reinstall Corvane or contact support.")
            color: VeskPalette.secondaryText
            font: VeskType.font(VeskType.body)
        }
    }

    Row {
        objectName: "license-browser-root"
        visible: report.state === "loaded"
        anchors.fill: parent

        Column {
            objectName: "license-navigation"
            width: 220
            height: parent.height
            Item { width: 1; height: 12 }
            VeskSearchField {
                id: search
                x: 12
                width: 196
                prompt: VeskText.get("Search components")
                accessibilityIdentifier: "license-search-field"
            }
            Item { width: 1; height: 12 }
            Rectangle { width: 220; height: 1; color: VeskPalette.separator }
            ListView {
                id: list
                objectName: "license-component-list"
                width: 220
                height: parent.height - search.height - 25 - footer.height - 12
                clip: true
                spacing: 4
                topMargin: 8
                bottomMargin: 8
                model: browser.filteredComponents
                delegate: T.AbstractButton {
                    id: row
                    required property var modelData
                    readonly property bool isSelected: modelData.id === browser.selectedId
                    objectName: "license-component-" + modelData.noticeKey
                    x: 8
                    width: 204
                    implicitHeight: rowColumn.implicitHeight + 16
                    Accessible.name: modelData.name + ", " + modelData.version + ", " + modelData.license
                    Accessible.selected: isSelected
                    onClicked: browser.selectedId = modelData.id
                    background: Rectangle { radius: 6; color: row.isSelected ? VeskPalette.accent : "transparent" }
                    contentItem: Column {
                        id: rowColumn
                        x: 12
                        y: 8
                        width: 180
                        spacing: 4
                        Text {
                            width: parent.width
                            elide: Text.ElideRight
                            text: row.modelData.name
                            color: row.isSelected ? "white" : VeskPalette.primaryText
                            font: VeskType.font(VeskType.body, Font.Medium)
                        }
                        Text {
                            width: parent.width
                            elide: Text.ElideRight
                            text: row.modelData.version + "  " + row.modelData.license
                            color: row.isSelected ? VeskPalette.selectedRowSecondaryText : VeskPalette.secondaryText
                            font: VeskType.font(VeskType.caption)
                        }
                    }
                }
            }
            Column {
                id: footer
                x: 12
                spacing: 4
                bottomPadding: 8
                Rectangle { width: 196; height: 1; color: VeskPalette.separator }
                Text {
                    objectName: "license-count"
                    text: VeskText.format("%lld components", [report.components.length])
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.title3, Font.DemiBold)
                }
                Text {
                    text: VeskText.get("Independent app runtime")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.caption, Font.DemiBold)
                }
            }
        }
        Rectangle { width: 1; height: parent.height; color: VeskPalette.separator }
        Flickable {
            objectName: "license-detail"
            width: parent.width - 221
            height: parent.height
            FeatureEmptyState {
                objectName: "license-detail-placeholder"
                visible: browser.selectedComponent === null
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 360)
                symbol: "doc.text.fill"
                title: VeskText.get("Select a component")
                detail: VeskText.get("View its license expression, source repository, and complete notice text.")
            }
            clip: true
            contentWidth: width
            contentHeight: detail.implicitHeight + 48
            boundsBehavior: Flickable.StopAtBounds
            Column {
                id: detail
                x: 24
                y: 24
                width: parent.width - 48
                spacing: 24
                visible: browser.selectedComponent !== null
                readonly property var component: browser.selectedComponent || ({})
                readonly property var blocks: browser.selectedComponent ? report.blocks(browser.selectedComponent.id) : []
                Column {
                    width: parent.width
                    spacing: 12
                    TextEdit {
                        objectName: "license-detail-name"
                        readOnly: true
                        selectByMouse: true
                        text: detail.component.name || ""
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.largeTitle, Font.DemiBold)
                    }
                    Row {
                        spacing: 8
                        Repeater {
                            model: [VeskText.format("Version %@", [detail.component.version || ""]),
                                    detail.component.license || ""]
                            Rectangle {
                                required property string modelData
                                width: badgeText.implicitWidth + 24
                                height: badgeText.implicitHeight + 16
                                radius: height / 2
                                color: VeskPalette.quaternaryFill
                                Text {
                                    id: badgeText
                                    anchors.centerIn: parent
                                    text: parent.modelData
                                    color: VeskPalette.secondaryText
                                    font: VeskType.font(VeskType.caption, Font.Medium)
                                }
                            }
                        }
                    }
                    VeskPressableButton {
                        objectName: "license-source-repository"
                        visible: (detail.component.repository || "").length > 0
                        implicitWidth: sourceLabel.implicitWidth
                        implicitHeight: sourceLabel.implicitHeight
                        Accessible.name: sourceLabel.text
                        onClicked: Qt.openUrlExternally(detail.component.repository)
                        contentItem: Text {
                            id: sourceLabel
                            text: VeskText.get("Source repository") + " ↗"
                            color: VeskPalette.readable(VeskPalette.accent)
                            font: VeskType.font(VeskType.body)
                        }
                    }
                }
                Text {
                    objectName: "license-no-notice"
                    visible: detail.blocks.length === 0
                    text: VeskText.get("No notice text was bundled for this component.")
                    color: VeskPalette.secondaryText
                    font: VeskType.font(VeskType.body)
                }
                Repeater {
                    model: detail.blocks
                    Column {
                        required property var modelData
                        width: detail.width
                        spacing: 12
                        Text {
                            text: parent.modelData.name
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.title3, Font.DemiBold)
                        }
                        Rectangle {
                            width: parent.width
                            height: noticeText.implicitHeight + 32
                            radius: 10
                            color: VeskPalette.alpha(VeskPalette.secondaryLabel, 0.06)
                            TextEdit {
                                id: noticeText
                                objectName: "license-notice-text"
                                x: 16
                                y: 16
                                width: parent.width - 32
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.Wrap
                                text: parent.parent.modelData.text
                                color: VeskPalette.primaryText
                                font: VeskType.font(VeskType.callout, Font.Normal, true)
                            }
                        }
                    }
                }
            }
        }
    }
}
