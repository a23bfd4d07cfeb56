import QtQuick
import QtTest
import Corvane.Design
import Corvane.Profiles

Item {
    id: root
    width: 600
    height: 500

    Component {
        id: checklistComponent
        // The caller's binding: edits come back into `selection`.
        NodeChecklist { onSelectionEdited: chosen => selection = chosen }
    }

    TestCase {
        name: "NodeChecklist"
        when: windowShown

        function make(nodes, selection) {
            const list = createTemporaryObject(checklistComponent, root, { nodes: nodes, selection: selection || [] })
            verify(list)
            return list
        }

        function test_selectionKeepsTheOrderOfChecking() {
            const list = make(["A", "B", "C"])
            list.setChecked("B", true)
            list.setChecked("A", true)
            list.setChecked("C", true)
            compare(list.selection, ["B", "A", "C"])
            list.setChecked("A", false)
            compare(list.selection, ["B", "C"])
        }

        function test_searchFindsWithoutCaseAndKeepsHiddenChecks() {
            const list = make(["HK 01", "Tokyo", "Hong Kong HKG"], ["Tokyo"])
            const search = findChild(list, "node-checklist-search")
            verify(search)
            list.search = "hk"
            compare(list.filteredNodes, ["HK 01", "Hong Kong HKG"])
            compare(list.selection, ["Tokyo"])
            list.search = ""
            compare(list.filteredNodes, ["HK 01", "Tokyo", "Hong Kong HKG"])
            verify(list.isChecked("Tokyo"))
            // Not trimmed: a blank finds the names with a blank.
            list.search = " "
            compare(list.filteredNodes, ["HK 01", "Hong Kong HKG"])
        }

        function test_aNameChosenTwiceIsUncheckedOnce() {
            const list = make(["A", "B"], ["A", "B", "A"])
            verify(list.isChecked("A"))
            list.setChecked("A", false)
            compare(list.selection, ["B"])
        }

        function test_aClickOnARowTogglesIt() {
            const list = make(["A", "B"])
            waitForRendering(list)
            const row = findChild(list, "node-checklist-B")
            verify(row)
            mouseClick(row)
            compare(list.selection, ["B"])
            mouseClick(row)
            compare(list.selection, [])
        }
    }
}
