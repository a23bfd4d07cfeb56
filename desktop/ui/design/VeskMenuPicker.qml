import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// A picker in the menu style: a bordered button with the chosen option's
// title and a chevron; pressing it opens a menu of every option with a
// check mark at the chosen one. It stays as narrow as its longest title,
// where a segmented picker of the same options would not fit a narrow
// card. `options` are { value, title }; `picked` reports the value.
VeskBorderedButton {
    id: picker
    property var options: []
    property var selection
    property string accessibilityLabel
    signal picked(var value)

    readonly property var chosen: {
        for (const option of options) {
            if (option.value === selection)
                return option
        }
        return options.length > 0 ? options[0] : null
    }
    text: chosen ? chosen.title : ""
    showsIndicator: true
    Accessible.role: Accessible.ComboBox
    Accessible.name: accessibilityLabel.length > 0 ? accessibilityLabel : text
    Accessible.description: text
    onClicked: menu.popup(picker, 0, picker.height)

    VeskMenu {
        id: menu
        objectName: picker.objectName + "-menu"
        Instantiator {
            model: picker.options
            delegate: VeskMenuItem {
                required property var modelData
                required property int index
                objectName: picker.objectName + "-option-" + index
                text: modelData.title
                checkable: true
                checked: modelData.value === picker.selection
                onTriggered: {
                    if (modelData.value !== picker.selection)
                        picker.picked(modelData.value)
                }
            }
            onObjectAdded: (index, object) => menu.insertItem(index, object)
            onObjectRemoved: (index, object) => menu.removeItem(object)
        }
    }
}
