import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The menu-bar icon picker: a preview of the current choice (its symbol as
// the tray shows it now, its title and the connection state) beside a grid
// of every choice.
Row {
    id: picker
    // The icon controller: options (or options()) of { rawValue, title,
    // symbolName, connectedSymbolName } and the writable currentIcon.
    property var controller: ({})
    property bool isConnected: false
    // Read again on a language change: the titles come looked up.
    readonly property var options: {
        void VeskEnvironment.languageRevision
        return typeof controller.options === "function" ? controller.options() : (controller.options || [])
    }
    readonly property var current: {
        for (const option of options) {
            if (option.rawValue === controller.currentIcon)
                return option
        }
        return options.length > 0 ? options[0] : ({ rawValue: "", title: "", symbolName: "", connectedSymbolName: "" })
    }
    function symbolOf(option) {
        return isConnected && option.connectedSymbolName ? option.connectedSymbolName : option.symbolName
    }

    objectName: "menu-bar-icon-picker-view"
    spacing: 16
    topPadding: 4
    bottomPadding: 4

    Column {
        objectName: "menu-bar-icon-preview"
        width: 96
        spacing: 8
        Accessible.role: Accessible.StaticText
        Accessible.name: VeskText.get("Current") + ": " + (picker.current.title || "")
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 84
            height: 84
            radius: 8
            color: VeskPalette.tileFill
            border.width: 1
            border.color: VeskPalette.alpha(VeskPalette.secondaryLabel, 0.4)
            VeskSymbol {
                objectName: "menu-bar-icon-preview-symbol"
                anchors.centerIn: parent
                name: picker.symbolOf(picker.current)
                color: VeskPalette.primaryText
                size: 40
                width: 44
                height: 44
                Accessible.ignored: true
            }
        }
        Text {
            objectName: "menu-bar-icon-preview-title"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            maximumLineCount: 1
            text: picker.current.title || ""
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.caption, Font.Medium)
            Accessible.ignored: true
        }
        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: chipText.implicitWidth + 12
            height: chipText.implicitHeight + 4
            radius: height / 2
            color: picker.isConnected ? VeskPalette.selectionFill : VeskPalette.neutralFill
            Text {
                id: chipText
                objectName: "menu-bar-icon-preview-state"
                anchors.centerIn: parent
                text: VeskText.get(picker.isConnected ? "Connected" : "Disconnected")
                color: picker.isConnected ? VeskPalette.readable(VeskPalette.accent) : VeskPalette.secondaryText
                font: VeskType.font(VeskType.caption2, Font.Medium)
                Accessible.ignored: true
            }
        }
    }
    Flow {
        objectName: "menu-bar-icon-picker"
        width: picker.width - 96 - picker.spacing
        spacing: 6
        Repeater {
            model: picker.options
            VeskPressableButton {
                id: iconChoice
                required property var modelData
                readonly property bool isCurrent: picker.controller.currentIcon === modelData.rawValue
                objectName: "menu-bar-icon-" + modelData.rawValue
                width: 42
                height: 38
                hoverEnabled: true
                Accessible.name: modelData.title || modelData.rawValue
                Accessible.selected: isCurrent
                onClicked: picker.controller.currentIcon = modelData.rawValue
                background: Rectangle {
                    radius: 6
                    color: iconChoice.isCurrent ? VeskPalette.selectionFill
                         : iconChoice.hovered ? VeskPalette.hoverFill : VeskPalette.subtleFill
                    border.width: iconChoice.isCurrent ? 1.5 : 0
                    border.color: VeskPalette.accent
                }
                // The design system's symbol in the theme's text colour (the
                // tray's own files are black templates, unreadable on a dark
                // tile).
                contentItem: Item {
                    VeskSymbol {
                        objectName: "menu-bar-icon-symbol-" + iconChoice.modelData.rawValue
                        anchors.centerIn: parent
                        name: picker.symbolOf(iconChoice.modelData)
                        color: iconChoice.isCurrent ? VeskPalette.readable(VeskPalette.accent) : VeskPalette.primaryText
                        size: 18
                        width: 22
                        height: 22
                    }
                }
            }
        }
    }
}
