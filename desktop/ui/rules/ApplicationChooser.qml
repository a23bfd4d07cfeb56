import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Profiles
import Corvane.Rules

// "Choose an App…": the apps the desktop lists, searchable by name or
// program; choosing one adds it.
T.Popup {
    id: chooser
    objectName: "application-chooser"
    property var applications: []
    property string query: ""
    readonly property var shown: query.length === 0 ? applications
        : applications.filter(a => String(a.name).toLowerCase().includes(query.toLowerCase())
                                   || String(a.path).toLowerCase().includes(query.toLowerCase()))
    signal chosen(var app)

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    width: Math.min(460, parent ? parent.width - 40 : 460)
    height: Math.min(480, parent ? parent.height - 40 : 480)
    padding: 16
    onOpened: { query = ""; search.text = "" }
    T.Overlay.modal: Rectangle { color: VeskPalette.alpha("black", 0.3) }
    background: Rectangle {
        radius: 12
        color: VeskPalette.controlBackground
        border.color: VeskPalette.separator
    }
    contentItem: Column {
        spacing: 10
        Text {
            text: VeskText.get("Choose an App…")
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.headline, Font.DemiBold)
        }
        VeskSearchField {
            id: search
            width: parent.width
            prompt: VeskText.get("Search apps")
            accessibilityIdentifier: "application-chooser-search"
            onTextChanged: chooser.query = text
        }
        ListView {
            id: list
            objectName: "application-chooser-list"
            width: parent.width
            height: parent.height - y - cancel.height - 10
            clip: true
            model: chooser.shown
            delegate: T.AbstractButton {
                id: entry
                required property var modelData
                required property int index
                objectName: "application-chooser-entry-" + index
                width: list.width
                height: 40
                Accessible.name: modelData.name
                onClicked: {
                    chooser.close()
                    chooser.chosen(modelData)
                }
                background: Rectangle {
                    radius: 6
                    color: entry.hovered ? VeskPalette.alpha(VeskPalette.accent, 0.16) : "transparent"
                }
                contentItem: Row {
                    leftPadding: 8
                    spacing: 10
                    Item {
                        width: 24
                        height: 24
                        anchors.verticalCenter: parent.verticalCenter
                        ApplicationIcon { id: appIcon; anchors.fill: parent; iconName: entry.modelData.icon || "" }
                        VeskSymbol {
                            visible: !appIcon.found
                            anchors.fill: parent
                            name: "app"
                            color: VeskPalette.secondaryText
                            size: 24
                        }
                    }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        Text {
                            text: entry.modelData.name
                            color: VeskPalette.primaryText
                            font: VeskType.font(VeskType.callout, Font.Medium)
                        }
                        Text {
                            width: list.width - 60
                            text: entry.modelData.path
                            color: VeskPalette.secondaryText
                            font: VeskType.font(VeskType.caption)
                            elide: Text.ElideMiddle
                        }
                    }
                }
            }
        }
        SheetButton {
            id: cancel
            objectName: "application-chooser-cancel"
            anchors.right: parent.right
            text: VeskText.get("Cancel")
            onClicked: chooser.close()
        }
    }
}
