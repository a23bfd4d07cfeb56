import QtQuick
import Corvane.Design
import Corvane.DesignCore

// The key chooser of one shortcut action: the twelve Ctrl+Alt keys in a
// grid, the action's own key marked, and while the desktop refuses a key
// the conflict line under them. A key is given to the action at once (the
// action holding it takes the old one); Cancel closes without a change.
VeskStrokedPanel {
    id: chooser
    // The automation controller (or the fixture's map of its names).
    property var automation
    property var view
    property string action
    property string actionTitle

    readonly property string currentTitle: ((automation && automation.shortcutKeys) || {})[action] || ""
    readonly property var choices: (automation && automation.shortcutChoices) || []

    objectName: "shortcut-chooser"
    tint: VeskPalette.accent
    contentItem: Column {
        spacing: 8
        Text {
            objectName: "shortcut-chooser-title"
            text: VeskText.format("Choose a key for %@", [VeskText.get(chooser.actionTitle)])
            color: VeskPalette.primaryText
            font: VeskType.font(VeskType.callout, Font.DemiBold)
        }
        Grid {
            columns: 6
            spacing: 6
            Repeater {
                model: chooser.choices
                VeskGlassCapsuleButton {
                    required property var modelData
                    objectName: "shortcut-key-" + modelData.key
                    implicitHeight: 26
                    width: 96
                    text: modelData.title
                    font: VeskType.font(VeskType.caption, modelData.title === chooser.currentTitle ? Font.Bold : Font.Normal, true)
                    Accessible.name: modelData.title
                    onClicked: chooser.view.act(chooser.automation, "assignShortcut", [chooser.action, modelData.key])
                }
            }
        }
        Row {
            spacing: 12
            Text {
                objectName: "shortcut-chooser-conflict"
                visible: chooser.automation && chooser.automation.shortcutState === "conflict"
                anchors.verticalCenter: parent.verticalCenter
                text: VeskText.format("%@ is used by another application.",
                                                      [chooser.automation ? chooser.automation.conflictKeyTitle || "" : ""])
                color: VeskPalette.readable(VeskPalette.orange)
                font: VeskType.font(VeskType.caption)
            }
            VeskGlassCapsuleButton {
                objectName: "shortcut-chooser-cancel"
                implicitHeight: 26
                text: VeskText.get("Cancel")
                onClicked: chooser.view.act(chooser.automation, "closeShortcutChooser", [])
            }
        }
    }
}
