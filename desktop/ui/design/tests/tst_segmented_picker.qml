import QtQuick
import QtTest
import Corvane.Design
import Corvane.DesignCore

// The items under test are children of this visible root: a TestCase is
// itself invisible, and so would be everything made inside it.
Item {
    id: root
    width: 600
    height: 200

    TestCase {
        id: testCase
        name: "SegmentedPicker"
        when: windowShown

        QtObject {
            id: model
            property string routingMode: "global"
        }
        Component {
            id: pickerComponent
            VeskSegmentedPicker {}
        }

        function segment(picker, index) {
            return findChild(picker, picker.objectName + "-segment-" + index)
        }

        function test_segments_are_equal_and_as_wide_as_the_widest_title() {
            const picker = createTemporaryObject(pickerComponent, root, {
                objectName: "routing",
                options: [{ value: "rule", title: "Rule" }, { value: "global", title: "Global routing" },
                          { value: "direct", title: "D" }]
            })
            const widths = [0, 1, 2].map(i => segment(picker, i).width)
            compare(widths[0], widths[1])
            compare(widths[1], widths[2])
            verify(widths[0] === Math.ceil(widths[0]), "the width is rounded up to a whole point")
            compare(picker.implicitWidth, 3 * widths[0])
            verify(segment(picker, 0).x < segment(picker, 1).x)
        }

        function test_digits_only_changes_keep_the_width_without_measuring() {
            const picker = createTemporaryObject(pickerComponent, root, {
                objectName: "counts",
                options: [{ value: "all", title: "All 3" }, { value: "proxy", title: "Proxy 1" }]
            })
            const width = picker.implicitWidth
            const measured = picker.measurements()
            picker.options = [{ value: "all", title: "All 5" }, { value: "proxy", title: "Proxy 4" }]
            compare(picker.implicitWidth, width)
            compare(picker.measurements(), measured, "titles differing only in digits share one measurement")
            picker.options = [{ value: "all", title: "All 12345" }, { value: "proxy", title: "Proxy 4" }]
            verify(picker.measurements() > measured, "a new digit is a new title")
            verify(picker.implicitWidth > width)
            const small = picker.measurements()
            picker.controlSize = 1
            verify(picker.measurements() > small, "another control size measures again")
        }

        function test_a_click_writes_the_binding() {
            const picker = createTemporaryObject(pickerComponent, root, {
                objectName: "bound",
                options: [{ value: "rule", title: "Rule" }, { value: "global", title: "Global" },
                          { value: "direct", title: "Direct" }],
                bindingTarget: model, bindingProperty: "routingMode"
            })
            compare(picker.selectedIndex, 1)
            const picked = signalSpy.createObject(root, { target: picker, signalName: "picked" })
            mouseClick(segment(picker, 2))
            compare(model.routingMode, "direct")
            compare(picker.selectedIndex, 2)
            compare(picked.count, 1)
            model.routingMode = "rule"
            compare(picker.selectedIndex, 0, "the picker follows the bound value")
        }

        // A picker that shows the model's state keeps its binding through a
        // click: a refused change leaves it on the model's value, and a
        // later change of the model still reaches it.
        Component {
            id: modelPickerComponent
            VeskSegmentedPicker {
                holdsChoice: false
                selection: model.routingMode
                options: [{ value: "rule", title: "Rule" }, { value: "global", title: "Global" },
                          { value: "direct", title: "Direct" }]
            }
        }
        function test_a_picker_of_the_models_state_never_holds_a_choice() {
            model.routingMode = "global"
            const picker = createTemporaryObject(modelPickerComponent, root, { objectName: "modelState" })
            const picked = signalSpy.createObject(root, { target: picker, signalName: "picked" })
            mouseClick(segment(picker, 2))
            compare(picked.count, 1)
            compare(picked.signalArguments[0][0], "direct")
            compare(picker.selectedIndex, 1, "the model refused: the picker still shows its value")
            model.routingMode = "rule"
            compare(picker.selectedIndex, 0, "the binding outlived the click")
        }

        function test_selection_outside_the_options_and_duplicate_values() {
            const picker = createTemporaryObject(pickerComponent, root, {
                objectName: "plain",
                options: [{ value: 1, title: "One" }, { value: 2, title: "Two" }, { value: 1, title: "Uno" }],
                selection: 9
            })
            compare(picker.selectedIndex, -1)
            verify(!findChild(picker, "segmented-thumb").visible)
            mouseClick(segment(picker, 2))
            compare(picker.selection, 1)
            compare(picker.selectedIndex, 0, "the first option of a shared value shows as selected")
        }

        function test_fills_width_and_empty_and_disabled() {
            const picker = createTemporaryObject(pickerComponent, root, {
                objectName: "fill", fillsWidth: true, width: 450,
                options: [{ value: "a", title: "A" }, { value: "b", title: "B" }, { value: "c", title: "C" }]
            })
            compare(segment(picker, 0).width, 150)
            picker.width = 10
            compare(segment(picker, 0).width, picker.measuredSegmentWidth, "never narrower than measured")

            const empty = createTemporaryObject(pickerComponent, root, { objectName: "empty", options: [] })
            compare(empty.implicitWidth, 0)

            const disabled = createTemporaryObject(pickerComponent, root, {
                objectName: "off", enabled: false, selection: "a",
                options: [{ value: "a", title: "A" }, { value: "b", title: "B" }]
            })
            mouseClick(segment(disabled, 1))
            compare(disabled.selection, "a")
            verify(!segment(disabled, 1).enabled)
        }

        Component {
            id: signalSpy
            SignalSpy {}
        }
    }
}
