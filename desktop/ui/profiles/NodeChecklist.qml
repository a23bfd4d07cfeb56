import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore

// A searchable list of checkboxes over node names. `selection` keeps the
// order in which names were checked; every change goes to the caller
// through `selectionEdited`, which sets `selection` anew. The search only
// hides rows: names it hides stay chosen.
FocusScope {
    id: checklist
    // Every node name offered, in the order to show.
    property var nodes: []
    // The chosen names, in the order they were checked.
    property var selection: []
    property string search: ""
    signal selectionEdited(var selection)

    // Names that contain the search text, compared without case in the
    // user's locale; the search is not trimmed.
    readonly property var filteredNodes: search.length === 0 ? nodes
        : nodes.filter(n => String(n).toLocaleLowerCase().indexOf(search.toLocaleLowerCase()) >= 0)

    function isChecked(name) {
        return selection.indexOf(name) >= 0
    }
    function setChecked(name, checked) {
        const next = selection.filter(n => n !== name)
        if (checked)
            next.push(name)
        selectionEdited(next)
    }

    objectName: "node-checklist"
    width: 320
    implicitHeight: column.implicitHeight + 24
    Accessible.role: Accessible.List

    Column {
        id: column
        x: 12
        y: 12
        width: parent.width - 24
        spacing: 8
        VeskSearchField {
            id: searchField
            width: parent.width
            prompt: VeskText.get("Search nodes")
            accessibilityIdentifier: "node-checklist-search"
            focus: true
            onTextChanged: checklist.search = text
        }
        ListView {
            objectName: "node-checklist-rows"
            width: parent.width
            height: 260
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: checklist.filteredNodes
            C.ScrollBar.vertical: C.ScrollBar { policy: C.ScrollBar.AlwaysOn }
            delegate: T.AbstractButton {
                id: row
                required property var modelData
                readonly property bool isOn: checklist.isChecked(modelData)
                objectName: "node-checklist-" + modelData
                width: ListView.view.width - 12
                implicitHeight: 36
                checkable: true
                checked: isOn
                Accessible.role: Accessible.CheckBox
                Accessible.name: modelData
                Accessible.checked: isOn
                onClicked: checklist.setChecked(modelData, !isOn)
                contentItem: Row {
                    spacing: 8
                    Rectangle {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 16
                        height: 16
                        radius: 4
                        color: row.isOn ? VeskPalette.accent : VeskPalette.controlBackground
                        border.width: row.isOn ? 0 : 1
                        border.color: VeskPalette.separator
                        VeskSymbol {
                            anchors.centerIn: parent
                            visible: row.isOn
                            name: "checkmark"
                            color: "white"
                            size: 11
                            width: 11
                            height: 11
                        }
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        width: row.width - 24
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                        text: row.modelData
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.body)
                    }
                }
            }
        }
    }
}
