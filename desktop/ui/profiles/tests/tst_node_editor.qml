import QtQuick
import QtTest
import Corvane.Design
import Corvane.Profiles

Item {
    id: root
    width: 900
    height: 800

    QtObject {
        id: fakeModel
        property bool isUpdatingProfiles: false
        property string profileMessage: ""
        property var created: null
        function createManualNode(node, done) { created = node; done(true) }
        // The link codec stands in as JSON behind a scheme.
        function nodeLink(node) { return "test://" + JSON.stringify(node) }
        function parseNodeLink(text) {
            return text.startsWith("test://") ? { ok: true, node: JSON.parse(text.substring(7)) }
                                              : { ok: false, error: "Not a node link." }
        }
    }
    QtObject {
        id: fakeClipboard
        property string value: ""
        function text() { return value }
        function setText(t) { value = t; return true }
    }
    QtObject {
        id: fakeKeyFile
        property var answer: ({ ok: true, key: "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n" })
        function read(url) { return answer }
    }
    Component {
        id: editorComponent
        ManualNodeEditorSheet { model: fakeModel; keyFile: fakeKeyFile; clipboard: fakeClipboard; initialNode: null }
    }

    TestCase {
        name: "NodeEditor"
        when: windowShown

        function makeEditor() {
            const sheet = createTemporaryObject(editorComponent, root)
            verify(sheet)
            return sheet
        }
        function visibleNames(sheet, prefix) {
            const names = []
            const walk = item => {
                if (!item.visible)
                    return
                if (item.objectName && item.objectName.startsWith(prefix) && item.hasOwnProperty("echoMode"))
                    names.push(item.objectName + (item.echoMode === TextInput.Password ? ":secret" : ""))
                for (let i = 0; i < item.children.length; ++i)
                    walk(item.children[i])
            }
            walk(findChild(sheet, "manual-node-authentication"))
            return names
        }

        // The header says what saving does: a new profile from the
        // Profiles page, a node of the profile being edited from its editor.
        function test_the_subtitle_says_what_saving_does() {
            const alone = makeEditor()
            compare(alone.subtitle, "Create a Corvane-native profile without another client's configuration format.")
            const inEditor = createTemporaryObject(editorComponent, root, { save: function (node) { return true } })
            compare(inEditor.subtitle, "Add this node to Corvane's encrypted native profile.")
        }

        // The dialer picker offers each other node once and keeps a dialer
        // that names no node of the profile, marked, until another is picked.
        function test_the_dialer_picker_keeps_a_stale_dialer_visible() {
            const node = { id: "n1", name: "A", protocolID: 2, server: "h", port: 8388, dialerProxy: "Gone" }
            const sheet = createTemporaryObject(editorComponent, root, {
                initialNode: Object.assign(NodeProtocols.newNode("n1"), node), dialerCandidates: ["A", "B", "B", ""] })
            verify(sheet)
            const picker = findChild(sheet, "manual-node-dialer-proxy")
            compare(picker.items.map(i => i.title), ["None", "B", "Gone (not in this profile)"])
            compare(picker.title, "Gone (not in this profile)")
            picker.triggered("dialer-B")
            compare(picker.title, "B")
            compare(picker.items.map(i => i.title), ["None", "B"])
            compare(findChild(sheet, "manual-node-dialer-proxy").parent.parent.label, "Dialer proxy (optional)")
        }

        // The credential fields of each protocol, secrets hidden.
        function test_each_protocol_shows_its_credential_fields_data() {
            return [
                { tag: "HTTP", p: 0, port: "8080", fields: ["manual-node-field-username", "manual-node-field-password:secret"] },
                { tag: "SOCKS5", p: 1, port: "1080", fields: ["manual-node-field-username", "manual-node-field-password:secret"] },
                { tag: "Shadowsocks", p: 2, port: "8388", fields: ["manual-node-field-cipher", "manual-node-field-password:secret"] },
                { tag: "VMess", p: 3, port: "443", fields: ["manual-node-uuid", "manual-node-field-cipher"] },
                { tag: "VLESS", p: 4, port: "443", fields: ["manual-node-uuid"] },
                { tag: "Trojan", p: 5, port: "443", fields: ["manual-node-field-password:secret"] },
                { tag: "Hysteria2", p: 6, port: "443", fields: ["manual-node-field-password:secret"] },
                { tag: "TUIC", p: 7, port: "443", fields: ["manual-node-uuid", "manual-node-field-password:secret"] },
                { tag: "AnyTLS", p: 8, port: "443", fields: ["manual-node-field-password:secret"] },
                { tag: "WireGuard", p: 9, port: "51820", fields: ["manual-node-wireguard-private-key:secret", "manual-node-field-publicKey", "manual-node-field-preSharedKey:secret"] },
                { tag: "SSH", p: 10, port: "22", fields: ["manual-node-username", "manual-node-field-password:secret"] },
                { tag: "ShadowQUIC", p: 11, port: "443", fields: ["manual-node-field-username", "manual-node-field-password:secret"] },
            ]
        }
        function test_each_protocol_shows_its_credential_fields(data) {
            const sheet = makeEditor()
            if (data.p !== 4)
                sheet.chooseProtocol(data.p)
            compare(sheet.portText, data.p === 4 ? "443" : data.port)
            compare(visibleNames(sheet, "manual-node-"), data.fields)
            compare(findChild(sheet, "manual-node-alter-id").visible, data.p === 3)
            compare(findChild(sheet, "manual-node-ssh-key").visible, data.p === 10)
        }

        function test_protocol_change_writes_defaults_once() {
            const sheet = makeEditor()
            sheet.portText = "8443"
            sheet.errorMessage = "older"
            sheet.chooseProtocol(4)
            compare(sheet.portText, "8443")
            compare(sheet.errorMessage, "older")
            sheet.chooseProtocol(1)
            compare(sheet.portText, "1080")
            verify(!sheet.node.tls.enabled)
            sheet.set("transport.network", 2)
            sheet.chooseProtocol(3)
            compare(sheet.portText, "443")
            verify(sheet.node.tls.enabled)
            compare(sheet.node.transport.network, 0)
            compare(sheet.errorMessage, "")
            sheet.set("password", "kept")
            sheet.chooseProtocol(2)
            compare(sheet.node.cipher, "aes-128-gcm")
            verify(sheet.node.tls.enabled)
            compare(sheet.node.password, "kept")
        }

        function test_port_rule() {
            const sheet = makeEditor()
            const warning = findChild(sheet, "manual-node-port-warning")
            for (const bad of ["", "0", "-0", "65536", " 80", "80 ", "8o"]) {
                sheet.portText = bad
                verify(warning.visible, bad)
            }
            for (const good of ["80", "+80", "0080", "65535"]) {
                sheet.portText = good
                verify(!warning.visible, good)
            }
        }

        function test_ssh_key_is_loaded_unseen_and_removed_with_its_passphrase() {
            const sheet = makeEditor()
            sheet.chooseProtocol(10)
            compare(findChild(sheet, "manual-node-ssh-key-status").text, "No private key selected")
            verify(!findChild(sheet, "remove-ssh-private-key").visible)
            verify(!findChild(sheet, "manual-node-ssh-passphrase").visible)
            sheet.errorMessage = "older"
            sheet.importPrivateKey("file:///tmp/id_ed25519")
            compare(sheet.errorMessage, "")
            compare(findChild(sheet, "manual-node-ssh-key-status").text, "OpenSSH private key loaded")
            compare(findChild(sheet, "choose-ssh-private-key").text, "Replace…")
            verify(findChild(sheet, "manual-node-ssh-passphrase").visible)
            // No text of the sheet shows the key.
            const walk = item => {
                if (item.hasOwnProperty("text") && item.echoMode !== TextInput.Password)
                    verify(String(item.text).indexOf("AAAA") < 0, item.objectName)
                for (let i = 0; i < item.children.length; ++i)
                    walk(item.children[i])
            }
            walk(sheet)

            fakeKeyFile.answer = { ok: false, error: "The file is not an OpenSSH private key." }
            sheet.importPrivateKey("file:///tmp/not-a-key")
            compare(sheet.errorMessage, "The file is not an OpenSSH private key.")
            verify(sheet.hasKey)
            sheet.set("privateKeyPassphrase", "secret")
            sheet.removePrivateKey()
            verify(!sheet.hasKey)
            compare(sheet.node.privateKeyPassphrase, null)
        }

        function test_save_builds_a_checked_node_and_the_guard_follows_edits() {
            const sheet = makeEditor()
            verify(!sheet.isDirty)
            verify(!findChild(sheet, "create-manual-node").enabled)
            sheet.set("name", "  Tokyo  ")
            sheet.set("server", "jp.example ")
            verify(sheet.isDirty)
            verify(!sheet.canSave)
            sheet.set("uuid", "7d1b8c52-3a4e-4f0b-9c2d-1e5f6a7b8c9d")
            verify(sheet.canSave)
            sheet.uploadText = "ten"
            verify(!sheet.canSave)
            compare(sheet.built.error, "Upload Mbps must be a whole non-negative number.")
            sheet.uploadText = ""
            const closed = signalSpy.createObject(root, { target: sheet, signalName: "dismissed" })
            mouseClick(findChild(sheet, "create-manual-node"))
            compare(closed.count, 1)
            compare(fakeModel.created.name, "Tokyo")
            compare(fakeModel.created.server, "jp.example")
            compare(fakeModel.created.port, 443)
            compare(fakeModel.created.allowedIPs, ["0.0.0.0/0", "::/0"])

            const other = makeEditor()
            other.set("name", "x")
            other.set("name", "")
            verify(!other.isDirty)
        }

        // Copy shows only for a node that builds and copies the saved form;
        // pasting that link into a new editor gives the same node.
        function test_copied_node_link_pastes_back() {
            const sheet = makeEditor()
            const copyButton = findChild(sheet, "copy-manual-node-link")
            verify(!copyButton.visible)
            sheet.set("name", "Tokyo")
            sheet.set("server", "jp.example")
            sheet.set("uuid", "7d1b8c52-3a4e-4f0b-9c2d-1e5f6a7b8c9d")
            sheet.portText = "8443"
            verify(copyButton.visible)
            mouseClick(copyButton)
            verify(copyButton.didCopy)
            verify(fakeClipboard.value.startsWith("test://"))
            compare(JSON.parse(fakeClipboard.value.substring(7)).port, 8443)

            const other = makeEditor()
            mouseClick(findChild(other, "paste-manual-node-link"))
            compare(other.errorMessage, "")
            compare(other.portText, "8443")
            compare(other.built.node.name, "Tokyo")
            verify(other.built.node.id !== sheet.built.node.id)  // the editor keeps its own id
            compare(other.nodeLinkText.length > 0, true)

            fakeClipboard.value = "not a link"
            other.pasteNodeLink()
            compare(other.errorMessage, "Not a node link.")
            compare(other.built.node.name, "Tokyo")  // untouched
        }
    }
    Component {
        id: signalSpy
        SignalSpy {}
    }
}
