import QtQuick
import QtTest
import Corvane.Design
import Corvane.DesignCore

// The items under test are children of this visible root: a TestCase is
// itself invisible, and so would be everything made inside it.
Item {
    id: root
    width: 800
    height: 600

    TestCase {
        id: testCase
        name: "Controls"
        when: windowShown

        function cleanup() {
            VeskEnvironment.reduceMotion = false
        }

        Component { id: copyComponent; VeskCopyButton { title: "Copy" } }
        Component { id: searchComponent; VeskSearchField { width: 240; prompt: "Search"; accessibilityIdentifier: "search" } }
        Component { id: toggleComponent; VeskRowToggle { width: 400; label: "Open at login" } }
        Component {
            id: pressableComponent
            VeskPressableButton { contentItem: Rectangle { implicitWidth: 80; implicitHeight: 30 } }
        }
        Component { id: capsuleComponent; VeskGlassCapsuleButton { text: "Details" } }
        Component { id: chevronComponent; VeskDisclosureChevron {} }
        Component { id: beaconComponent; VeskStatusBeacon { size: 8 } }
        Component { id: graphComponent; VeskTrafficMiniGraph { width: 200; graphHeight: 40 } }
        Component { id: helpComponent; VeskHelpButton { topic: "dnsIPv6" } }
        Component {
            id: helpBesideShortcutComponent
            Item {
                id: helpPage
                property int fired: 0
                property alias help: shownHelp
                width: 300
                height: 300
                VeskHelpButton { id: shownHelp; topic: "dnsIPv6" }
                Shortcut { sequence: "Ctrl+5"; context: Qt.WindowShortcut; onActivated: helpPage.fired += 1 }
            }
        }
        Component { id: messageComponent; VeskInlineMessage { width: 120 } }
        Component { id: headerComponent; VeskSectionHeader { width: 300; title: "Groups" } }
        Component {
            id: formComponent
            VeskGlassForm {
                width: 500
                height: 400
                isSheet: true
                VeskRowToggle { label: "Loose 1" }
                VeskRowToggle { label: "Loose 2" }
                VeskGlassFormSection {
                    header: "Named"
                    VeskRowToggle { label: "Inside" }
                }
                VeskRowLabeledContent { label: "After"; value: "x" }
            }
        }
        Component {
            id: progressComponent
            VeskProgressButtonLabel { title: "Update"; systemImage: "arrow.triangle.2.circlepath" }
        }
        Component {
            id: sectionComponent
            VeskGlassFormSection {
                width: 400
                VeskRowToggle { label: "A" }
                VeskRowToggle { label: "B" }
                VeskRowLabeledContent { label: "C"; value: "c" }
            }
        }

        function test_copy_button_confirms_only_a_successful_copy() {
            let succeed = false
            const button = createTemporaryObject(copyComponent, root, { copy: function () { return succeed } })
            mouseClick(button)
            verify(!button.didCopy)
            verify(!button.resetPending)
            succeed = true
            mouseClick(button)
            verify(button.didCopy)
            verify(button.resetPending)
            compare(findChild(button, "copy-button-icon").name, "checkmark")
            succeed = false
            mouseClick(button)
            verify(button.didCopy, "a failed copy leaves the check mark alone")
        }

        function test_search_field_clears_by_button_and_escape() {
            const field = createTemporaryObject(searchComponent, root)
            const clear = findChild(field, "search-field-clear")
            VeskEnvironment.reduceMotion = true
            verify(!clear.visible)
            const input = findChild(field, "search")
            input.forceActiveFocus()
            keyClick(Qt.Key_H)
            compare(field.text, "h")
            verify(clear.visible, "a character shows the clear button")
            waitForItemPolished(findChild(field, "search-field-row"))
            mouseClick(clear)
            compare(field.text, "")
            field.text = "tokyo"
            input.forceActiveFocus()
            keyClick(Qt.Key_Escape)
            compare(field.text, "")
            verify(field.isFocused, "escape leaves focus in the field")
        }

        function test_row_toggle_flips_on_a_click_anywhere() {
            const row = createTemporaryObject(toggleComponent, root)
            mouseClick(row, 10, row.height / 2)
            verify(row.checked)
            mouseClick(row, row.width / 2, row.height / 2)
            verify(!row.checked, "the space between label and switch takes clicks too")
            compare(row.Accessible.name, "Open at login")
        }

        function test_press_feedback() {
            VeskEnvironment.reduceMotion = true
            const button = createTemporaryObject(pressableComponent, root)
            mousePress(button)
            compare(button.scale, 1, "no scale under reduce motion")
            compare(button.opacity, 0.82)
            mouseRelease(button)
            compare(button.opacity, 1)
            button.enabled = false
            mousePress(button)
            compare(button.opacity, 1, "a disabled button shows no press")
            mouseRelease(button)

            const capsule = createTemporaryObject(capsuleComponent, root)
            verify(capsule.height >= 32)
            compare(capsule.width, capsule.contentItem.implicitWidth + 28)
            mousePress(capsule)
            compare(capsule.scale, 0.97)
            compare(capsule.opacity, 0.85)
            mouseRelease(capsule)
            capsule.enabled = false
            compare(capsule.opacity, 0.45)
        }

        function test_chevron_and_beacon() {
            VeskEnvironment.reduceMotion = true
            const chevron = createTemporaryObject(chevronComponent, root)
            compare(chevron.width, 12)
            chevron.isExpanded = true
            compare(chevron.children[0].rotation, 90, "under reduce motion the chevron jumps")

            const beacon = createTemporaryObject(beaconComponent, root,
                                                 { isConnected: true, isConnecting: true, isFailed: true })
            verify(Qt.colorEqual(findChild(beacon, "beacon-dot").color, VeskPalette.green))
            compare(beacon.width, 17.6)
            compare(findChild(beacon, "beacon-halo").width, 14.4)
            beacon.isConnected = false
            verify(Qt.colorEqual(findChild(beacon, "beacon-dot").color, VeskPalette.orange))
            verify(findChild(beacon, "beacon-arc").parent.visible)
            compare(findChild(beacon, "beacon-arc").parent.rotation, -90, "the still arc starts at twelve o'clock")
            beacon.isConnecting = false
            verify(Qt.colorEqual(findChild(beacon, "beacon-dot").color, VeskPalette.red))
            verify(!findChild(beacon, "beacon-halo").visible)
        }

        function test_traffic_curves() {
            const graph = createTemporaryObject(graphComponent, root,
                                                { downloadSamples: [512, 512, 512], uploadSamples: [0] })
            const download = graph.curve("download")
            compare(download.length, 3)
            compare(download[1].y, 40 - 3 - (40 - 6) * 0.5, "512 draws at half height against 1024")
            compare(graph.curve("upload").length, 0, "one sample draws nothing")
            graph.downloadSamples = [10000, 1000]
            graph.uploadSamples = [1000, 1000]
            compare(graph.curve("upload")[0].y, 40 - 3 - 34 * 0.1, "both curves share the larger peak")
            graph.samplePositions = [0.5, 2]
            const positioned = graph.curve("download")
            compare(positioned[0].x, 0)
            compare(positioned[0].y, positioned[1].y, "extended flat to the leading edge")
            compare(positioned[positioned.length - 1].x, 200, "positions are clamped to the width")
            graph.samplePositions = [0.5, 0.501]
            compare(graph.curve("download").length, 3, "samples within a point merge into one")
        }

        function test_help_button_and_message_and_header() {
            const help = createTemporaryObject(helpComponent, root)
            compare(help.objectName, "help-dnsIPv6")
            compare(help.Accessible.name, "Help: IPv6 answers")
            mouseClick(help)
            verify(help.isPresented)
            mouseClick(help)
            verify(!help.isPresented)

            // The window's shortcuts still run while the help is shown, and
            // Escape closes it.
            const page = createTemporaryObject(helpBesideShortcutComponent, root)
            mouseClick(page.help)
            const popover = findChild(page.help, "help-popover-dnsIPv6")
            tryVerify(() => popover.opened)
            keyClick(Qt.Key_5, Qt.ControlModifier)
            compare(page.fired, 1)
            verify(page.help.isPresented)
            keyClick(Qt.Key_Escape)
            tryVerify(() => !page.help.isPresented)

            const warning = createTemporaryObject(messageComponent, root, { kind: "warning", text: "x" })
            compare(findChild(warning, "inline-message-symbol").name, "exclamationmark.triangle.fill")
            warning.systemImage = "terminal"
            compare(findChild(warning, "inline-message-symbol").name, "terminal")
            warning.text = "A long warning that cannot fit in a narrow column of one hundred and twenty points"
            verify(warning.implicitHeight > 2 * VeskType.callout, "a long message wraps, none is cut")

            const header = createTemporaryObject(headerComponent, root)
            verify(!findChild(header, "section-header-count").visible)
            header.count = 0
            verify(findChild(header, "section-header-count").visible, "a count of 0 still shows")
        }

        function test_form_section_dividers() {
            const section = createTemporaryObject(sectionComponent, root)
            waitForRendering(section)
            const dividers = []
            function collect(item) {
                for (let i = 0; i < item.children.length; ++i) {
                const child = item.children[i]
                    if (child.objectName === "form-row-divider" && child.visible)
                        dividers.push(child)
                    collect(child)
                }
            }
            collect(section)
            compare(dividers.length, 2, "three rows, two dividers")
            compare(dividers[0].x, 16)
            verify(!findChild(section, "form-section-header").visible)
            verify(!findChild(section, "form-section-footer").visible)
        }
    
        function test_form_gathers_loose_rows_into_sections() {
            const form = createTemporaryObject(formComponent, root)
            compare(form.sectionCount, 3, "loose rows, the named section, the row after it")
            verify(!findChild(form, "glass-form-title").visible, "no title without one")
        }

        function test_progress_label_shows_one_mark() {
            VeskEnvironment.reduceMotion = true
            const label = createTemporaryObject(progressComponent, root)
            verify(findChild(label, "progress-label-symbol").visible)
            verify(!findChild(label, "progress-label-spinner").visible)
            label.isWorking = true
            verify(!findChild(label, "progress-label-symbol").visible)
            verify(findChild(label, "progress-label-spinner").visible)
            label.isWorking = false
            label.systemImage = ""
            verify(!findChild(label, "progress-label-symbol").visible, "no symbol, no mark")
            compare(label.Accessible.name, "Update")
        }
    }
}
