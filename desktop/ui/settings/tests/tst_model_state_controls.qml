import QtQuick
import QtTest
import Corvane.Design
import Corvane.DesignCore
import Corvane.Settings

// The settings controls that show an owner's value (the log viewer's
// level, source and errors-only switch, the theme and language pickers)
// over owners that keep a value of their own: a click the owner refuses
// leaves the control on the owner's value, and the control follows the
// owner's later changes.
Item {
    id: root
    width: 1000
    height: 700

    // An owner that, while it `refuses`, keeps its first value whatever
    // it is asked (a setter that rejects), counting each refusal.
    component RefusingOwner: QtObject {
        property bool refuses: true
        property int level: 0
        property int process: 0
        property bool showsErrorsOnly: false
        property int preference: 0
        property int refusals: 0
        function chooseLevel(value) { ++refusals }
        onProcessChanged: if (refuses && process !== 0) { ++refusals; process = 0 }
        onShowsErrorsOnlyChanged: if (refuses && showsErrorsOnly) { ++refusals; showsErrorsOnly = false }
        onPreferenceChanged: if (refuses && preference !== 0) { ++refusals; preference = 0 }
    }
    Component { id: ownerComponent; RefusingOwner {} }
    Component { id: viewerComponent; DiagnosticLogViewer { width: 760; height: 600 } }
    Component { id: settingsComponent; SettingsView {} }

    TestCase {
        name: "ModelStateControls"
        when: windowShown

        function shown(control) {
            // A segment's state, or a check box's.
            return control.selectedIndex !== undefined ? control.selectedIndex : control.checked
        }

        function test_controls_show_the_owners_answer_data() {
            return [
                { tag: "log level", view: "viewer", control: "logs-level-picker", click: "logs-level-picker-segment-2",
                  property: "level", changed: 1, before: 0, after: 1 },
                { tag: "log source", view: "viewer", control: "logs-source-picker", click: "logs-source-picker-segment-1",
                  property: "process", changed: 2, before: 0, after: 2 },
                { tag: "errors only", view: "viewer", control: "logs-errors-only", click: "logs-errors-only",
                  property: "showsErrorsOnly", changed: true, before: false, after: true },
                { tag: "theme", view: "settings", control: "app-appearance-picker", click: "app-appearance-picker-segment-2",
                  property: "preference", changed: 1, before: 0, after: 1, source: "appearance" },
                { tag: "language", view: "settings", control: "app-language-picker", click: "app-language-picker-segment-1",
                  property: "preference", changed: 2, before: 0, after: 2, source: "language" }]
        }
        function test_controls_show_the_owners_answer(data) {
            const owner = createTemporaryObject(ownerComponent, root)
            let view
            if (data.view === "viewer") {
                view = createTemporaryObject(viewerComponent, root, { model: owner })
            } else {
                const model = { appearance: null, language: null }
                model[data.source] = owner
                view = createTemporaryObject(settingsComponent, root, { model: model })
            }
            verify(view)
            const control = findChild(view, data.control)
            const target = findChild(view, data.click)
            verify(control)
            verify(target)
            tryVerify(() => target.width > 0 && target.visible)
            // The form lays its rows out on its first frame.
            waitForRendering(view)

            mouseClick(target)
            tryCompare(owner, "refusals", 1)
            compare(shown(control), data.before, "the owner refused: the control shows its value")

            // The owner's own change reaches the control after the click.
            owner.refuses = false
            owner[data.property] = data.changed
            compare(shown(control), data.after, "the control follows its owner after the click")
        }
    }
}
