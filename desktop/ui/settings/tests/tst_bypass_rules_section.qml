import QtQuick
import QtTest
import Corvane.Design
import Corvane.DesignCore
import Corvane.Settings
import Corvane.Window

// The bypass rules section of the Network tab over a panel that keeps the
// model's contract (the gate of canEditBypassRules, the outcome texts, the
// ends of each edit told by signal, the edit held until the test lets it
// end): adding clears the field only when it still holds the added text
// and gives it the focus again; a refusal keeps the text and shows why;
// while connected every control is disabled and Return shows the refusal;
// a removal shows its spinner on its own row and disables every other
// remove button; the explanation follows the engine.
Item {
    id: root
    width: 700
    height: 700

    QtObject {
        id: panel
        property var bypassRules: []
        property string bypassRuleMessage: ""
        property bool bypassRuleMessageIsError: false
        property bool connected: false
        property bool isUpdatingBypassPolicy: false
        property bool hasAcceptedPrivacyDisclosure: true
        readonly property bool canEditBypassRules: hasAcceptedPrivacyDisclosure && !connected && !isUpdatingBypassPolicy
        // Edits in flight, finished by the test: [{ kind, text | id }].
        property var held: []
        property var opened: []
        property int nextID: 1
        signal bypassRuleAddFinished(string text, bool added)
        signal bypassRuleRemoveFinished(string id)

        function refuse() {
            bypassRuleMessage = "Disconnect before changing bypass rules."
            bypassRuleMessageIsError = true
        }
        function addBypassRule(text) {
            if (!canEditBypassRules) {
                refuse()
                bypassRuleAddFinished(text, false)
                return
            }
            isUpdatingBypassPolicy = true
            held = held.concat([{ kind: "add", text: text }])
        }
        function removeBypassRule(id) {
            if (!canEditBypassRules) {
                refuse()
                bypassRuleRemoveFinished(id)
                return
            }
            isUpdatingBypassPolicy = true
            held = held.concat([{ kind: "remove", id: id }])
        }
        // Ends the oldest edit as the model would.
        function finish() {
            const edit = held[0]
            held = held.slice(1)
            isUpdatingBypassPolicy = false
            if (edit.kind === "remove") {
                bypassRules = bypassRules.filter(r => r.id !== edit.id)
                bypassRuleMessage = "Bypass rule removed."
                bypassRuleMessageIsError = false
                bypassRuleRemoveFinished(edit.id)
                return
            }
            const destination = edit.text.trim().toLowerCase().replace(/^\*\./, "")
            if (destination.length === 0 || destination.indexOf(" ") >= 0) {
                bypassRuleMessage = "Enter a domain suffix or an IP network."
                bypassRuleMessageIsError = true
                bypassRuleAddFinished(edit.text, false)
                return
            }
            const kind = destination.indexOf(":") >= 0 ? "ipv6" : /^[0-9.\/]+$/.test(destination) ? "ipv4" : "domain"
            bypassRules = bypassRules.concat([{ id: "B" + nextID++, kind: kind, destination: destination }])
            bypassRuleMessage = "Bypass rule added."
            bypassRuleMessageIsError = false
            bypassRuleAddFinished(edit.text, true)
        }
        function openMainWindow(section) { opened = opened.concat([section]) }
    }
    QtObject {
        id: settingsView
        property var model: null
        property var panelSource: panel
        function value(name, fallback) {
            const v = panel[name]
            return v === undefined || v === null ? fallback : v
        }
        function act(owner, name, args) {
            panel[name].apply(panel, args)
        }
    }
    Component {
        id: sectionComponent
        BypassRulesSection {
            width: 600
            view: settingsView
        }
    }
    Component {
        id: spyComponent
        SignalSpy {}
    }

    TestCase {
        name: "BypassRulesSection"
        when: windowShown

        function init() {
            panel.bypassRules = []
            panel.bypassRuleMessage = ""
            panel.bypassRuleMessageIsError = false
            panel.connected = false
            panel.isUpdatingBypassPolicy = false
            panel.hasAcceptedPrivacyDisclosure = true
            panel.held = []
            panel.opened = []
        }
        function makeSection(properties) {
            const section = createTemporaryObject(sectionComponent, root, properties || {})
            verify(section)
            return section
        }
        function type(section, text) {
            const field = findChild(section, "bypass-rule-field")
            field.forceActiveFocus()
            field.selectAll()
            keyClick(Qt.Key_Delete)
            for (const c of text)
                keyClick(c)
            compare(field.text, text)
            return field
        }
        function row(section, index) {
            return findChild(section, "bypass-rule-" + index)
        }

        function test_adding_a_rule() {
            const section = makeSection()
            compare(findChild(section, "settings-bypass-section-header-detail").text, "0 rules")
            verify(findChild(section, "bypass-rules-empty").visible)
            compare(findChild(section, "bypass-rules-empty").text, "All supported traffic follows the selected routing mode.")
            const add = findChild(section, "add-bypass-rule")
            compare(add.text, "Add")
            verify(!add.enabled)
            // Blanks only: the button stays off, Return still asks the
            // model, whose verdict shows.
            const field = type(section, "   ")
            verify(!add.enabled)
            keyClick(Qt.Key_Return)
            compare(panel.held.length, 1)
            compare(panel.held[0].text, "   ")
            panel.finish()
            compare(findChild(section, "bypass-rule-message").text, "Enter a domain suffix or an IP network.")
            compare(field.text, "   ")

            type(section, "*.Example.com")
            verify(add.enabled)
            mouseClick(add)
            // While the add runs the button shows its progress and stays
            // off; the model's gate is closed.
            verify(section.isAddingRule)
            verify(!add.enabled)
            panel.finish()
            verify(!section.isAddingRule)
            compare(field.text, "")
            verify(field.activeFocus)
            compare(findChild(section, "bypass-rule-message").text, "Bypass rule added.")
            compare(findChild(section, "bypass-rule-destination-0").text, "example.com")
            compare(findChild(section, "bypass-rule-tag-0").text, "Transparent Proxy · domain")
            compare(findChild(section, "settings-bypass-section-header-detail").text, "1 rules")
            verify(!findChild(section, "bypass-rules-empty").visible)

            // A text edited while the add ran stays, and the focus returns.
            type(section, "10.0.0.0/8")
            mouseClick(add)
            field.insert(field.length, "x")
            field.focus = false
            panel.finish()
            compare(field.text, "10.0.0.0/8x")
            verify(field.activeFocus)
            compare(findChild(section, "bypass-rule-tag-1").text, "All engines · IPv4 route")
            type(section, "fd00::/8")
            keyClick(Qt.Key_Return)
            panel.finish()
            compare(findChild(section, "bypass-rule-tag-2").text, "All engines · IPv6 route")
            compare(findChild(section, "settings-bypass-section-header-detail").text, "3 rules")
        }

        function test_a_change_is_refused_while_connected() {
            panel.bypassRules = [{ id: "B1", kind: "domain", destination: "printer.home.arpa" }]
            const section = makeSection()
            panel.connected = true
            const add = findChild(section, "add-bypass-rule")
            const field = type(section, "192.168.0.0/16")
            verify(!add.enabled)
            verify(!findChild(section, "bypass-rule-remove-0").enabled)
            // Return still reaches the model, which refuses and says why;
            // the text stays for after the disconnect.
            keyClick(Qt.Key_Return)
            compare(panel.held.length, 0)
            const message = findChild(section, "bypass-rule-message")
            verify(message.visible)
            compare(message.text, "Disconnect before changing bypass rules.")
            verify(section.messageIsError)
            compare(field.text, "192.168.0.0/16")
            verify(!section.isAddingRule)
            compare(panel.bypassRules.length, 1)
            // Disconnected: the same text is added.
            panel.connected = false
            verify(add.enabled)
            mouseClick(add)
            panel.finish()
            compare(message.text, "Bypass rule added.")
            verify(!section.messageIsError)
            compare(field.text, "")
            compare(panel.bypassRules.length, 2)
            // No consent: nothing can change.
            panel.hasAcceptedPrivacyDisclosure = false
            type(section, "10.0.0.0/8")
            verify(!add.enabled)
            verify(!findChild(section, "bypass-rule-remove-0").enabled)
        }

        function test_removing_a_rule() {
            panel.bypassRules = [{ id: "B1", kind: "ipv4", destination: "10.0.0.0/8" },
                                 { id: "B2", kind: "domain", destination: "printer.home.arpa" }]
            const section = makeSection()
            const first = findChild(section, "bypass-rule-remove-0")
            const second = findChild(section, "bypass-rule-remove-1")
            compare(second.text, "Remove printer.home.arpa")
            verify(first.enabled && second.enabled)
            mouseClick(second)
            compare(section.removingRuleID, "B2")
            verify(row(section, 1).isRemoving)
            verify(!row(section, 0).isRemoving)
            verify(!first.enabled)
            verify(!second.enabled)
            panel.finish()
            compare(section.removingRuleID, "")
            compare(panel.bypassRules.length, 1)
            compare(findChild(section, "bypass-rule-message").text, "Bypass rule removed.")
            compare(findChild(section, "bypass-rule-destination-0").text, "10.0.0.0/8")
            verify(findChild(section, "bypass-rule-remove-0").enabled)
            // A refused removal clears its spinner too and keeps the row.
            panel.connected = true
            section.remove("B1")
            compare(section.removingRuleID, "")
            compare(panel.bypassRules.length, 1)
            compare(findChild(section, "bypass-rule-message").text, "Disconnect before changing bypass rules.")
        }

        function test_the_explanation_follows_the_engine_and_the_link_opens_the_rules() {
            const section = makeSection({ engine: "tun" })
            const text = findChild(section, "bypass-provider-semantics-text")
            compare(text.text, "TUN applies IPv4 and IPv6 CIDR exclusions at the system route layer. Domain rules stay encrypted and apply when Transparent Proxy is selected.")
            section.engine = "transparent"
            compare(text.text, "Transparent Proxy excludes matching domains and IP networks before a flow enters the proxy provider.")
            const posted = spyComponent.createObject(root, { target: WindowNavigation, signalName: "sectionRequested" })
            mouseClick(findChild(section, "bypass-view-routing-rules"))
            compare(posted.count, 1)
            compare(posted.signalArguments[0][0], "rules")
            compare(panel.opened, ["rules"])
        }
    }
}
