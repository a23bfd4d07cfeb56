import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Window

// Across the top of the detail column while a newer version is known
// that the user has not dismissed: the version, "Update Now" (downloads,
// verifies and installs it; the line below the title then tells each step
// and, on a failure, why and what to do) and the dismiss button for this
// version only.
Item {
    id: banner
    objectName: "update-available-banner"
    property string version
    property bool isInstalling: false
    property bool installFailed: false
    // What the install is doing, or why it failed ("" before one).
    property string installStatus: ""
    signal update()
    signal dismiss()

    implicitHeight: row.implicitHeight + 24
    Accessible.name: title.text

    Rectangle {
        anchors.fill: parent
        color: VeskPalette.quaternaryFill
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: VeskPalette.separator
    }
    Row {
        id: row
        x: 16
        width: parent.width - 32
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12
        VeskIconTile {
            id: tile
            symbol: "sparkles"
            color: VeskPalette.accent
            size: 26
            anchors.verticalCenter: parent.verticalCenter
        }
        Column {
            width: row.width - tile.width - actions.width - 24
            spacing: 2
            anchors.verticalCenter: parent.verticalCenter
            Row {
                spacing: 4
                Text {
                    id: title
                    objectName: "update-available-title"
                    text: WindowText.format("Corvane v%@ is available", [banner.version])
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.subheadline, Font.DemiBold)
                    anchors.verticalCenter: parent.verticalCenter
                }
                Rectangle {
                    width: pill.implicitWidth + 12
                    height: pill.implicitHeight + 4
                    radius: height / 2
                    color: VeskPalette.alpha(VeskPalette.accent, 0.12)
                    anchors.verticalCenter: parent.verticalCenter
                    Text {
                        id: pill
                        anchors.centerIn: parent
                        text: WindowText.get("New")
                        color: VeskPalette.accent
                        font: VeskType.font(VeskType.caption2, Font.Bold)
                    }
                }
            }
            Row {
                width: parent.width
                spacing: 6
                VeskSpinner {
                    id: spinner
                    visible: banner.isInstalling
                    size: 12
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    objectName: "update-available-detail"
                    width: parent.width - (spinner.visible ? spinner.width + parent.spacing : 0)
                    text: banner.installStatus.length > 0 ? banner.installStatus
                        : WindowText.get("A new version is ready with improvements and bug fixes.")
                    color: banner.installFailed ? VeskPalette.readable(VeskPalette.red) : VeskPalette.secondaryText
                    font: VeskType.font(VeskType.caption)
                    wrapMode: Text.Wrap
                }
            }
        }
        Row {
            id: actions
            spacing: 8
            anchors.verticalCenter: parent.verticalCenter
            WindowButton {
                objectName: "update-available-update-now"
                prominent: true
                text: WindowText.get("Update Now")
                enabled: !banner.isInstalling
                anchors.verticalCenter: parent.verticalCenter
                onClicked: banner.update()
            }
            VeskPressableButton {
                objectName: "update-available-dismiss"
                width: 22
                height: 22
                text: WindowText.get("Dismiss for this version")
                Accessible.name: text
                T.ToolTip.text: text
                anchors.verticalCenter: parent.verticalCenter
                onClicked: banner.dismiss()
                contentItem: Item {
                    VeskSymbol {
                        anchors.centerIn: parent
                        name: "xmark"
                        color: VeskPalette.secondaryText
                        size: 11
                        width: 11
                        height: 11
                    }
                }
            }
        }
    }
}
