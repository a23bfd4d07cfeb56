import QtQuick
import QtQuick.Templates as T
import Corvane.Design
import Corvane.DesignCore
import Corvane.Profiles

// Creates one node by hand, or edits one node of a native profile: the
// protocol and endpoint, the credentials the protocol uses (secrets in
// hidden fields; an SSH key read from a file is never shown), and the
// advanced transport, TLS and protocol options. The typed texts become a
// node only when it is saved; the node is checked then and the sheet stays
// open with the reason when it does not hold.
ProfileSheet {
    id: sheet
    // The node to edit, or null for a new one (node fields as the model
    // publishes them; protocolID and transport.network by position).
    property var initialNode: model && model.nodeEditorInitialNode ? model.nodeEditorInitialNode : null
    // The names offered as dialers; null offers none.
    property var dialerCandidates: null
    // When set, the caller stores the node (returns true when it did);
    // otherwise the model creates a native profile holding it.
    property var save: null
    // The native profile whose node list opened the editor (unused here).
    property var profile
    // What reads the clipboard and the key file; tests put fakes here.
    property var clipboard: ProfileClipboard
    property var keyFile: NodeKeyFile

    readonly property bool isEditing: initialNode !== null && initialNode !== undefined
    readonly property var startNode: isEditing ? NodeProtocols.copy(initialNode) : NodeProtocols.newNode(newID())
    property var node: NodeProtocols.copy(startNode)
    property int revision: 0
    property string portText: String(startNode.port)
    property string uploadText: startNode.uploadMbps === null || startNode.uploadMbps === undefined ? "" : String(startNode.uploadMbps)
    property string downloadText: startNode.downloadMbps === null || startNode.downloadMbps === undefined ? "" : String(startNode.downloadMbps)
    readonly property string initialAllowedIPs: isEditing ? (startNode.allowedIPs || []).join(", ") : "0.0.0.0/0, ::/0"
    property string allowedIPsText: initialAllowedIPs
    property string errorMessage: ""
    property bool showsAdvanced: false
    property bool isRealityExpanded: true
    property bool saving: false
    readonly property int protocolIndex: { revision; return node.protocolID }
    readonly property bool hasKey: { revision; return node.privateKey.length > 0 }
    readonly property bool hasUnsavedChanges: {
        revision
        return JSON.stringify(node) !== JSON.stringify(startNode) || portText !== String(startNode.port)
            || uploadText !== (startNode.uploadMbps === null || startNode.uploadMbps === undefined ? "" : String(startNode.uploadMbps))
            || downloadText !== (startNode.downloadMbps === null || startNode.downloadMbps === undefined ? "" : String(startNode.downloadMbps))
            || allowedIPsText !== initialAllowedIPs
    }
    readonly property var built: { revision; portText; uploadText; downloadText; allowedIPsText; return makeNode() }
    readonly property bool canSave: built.ok === true

    // The room the window leaves it: at the window's smallest size the
    // sheet narrows and its form scrolls in a shorter frame.
    property real maximumWidth: 680
    property real maximumHeight: 100000

    objectName: "manual-node-editor-sheet"
    width: Math.max(minimumWidth, Math.min(680, maximumWidth))
    symbol: "network"
    tint: VeskPalette.indigo
    title: tr(isEditing ? "Edit Node" : "Add Node")
    // Opened from a native profile's editor (which saves the node into
    // that profile) a new node creates no profile of its own.
    subtitle: tr(isEditing ? "Update this node in Corvane's encrypted native profile."
                 : save ? "Add this node to Corvane's encrypted native profile."
                 : "Create a Corvane-native profile without another client's configuration format.")
    isDirty: hasUnsavedChanges
    isSaving: saving
    primaryObjectName: "create-manual-node"
    primaryTitle: tr(isEditing ? "Save Changes" : save ? "Add Node" : "Create Profile")
    primaryEnabled: canSave && !(model && model.isUpdatingProfiles)
    contentSpacing: 14
    leadingButtons: [
        SheetButton {
            objectName: "paste-manual-node-link"
            text: sheet.tr("Paste Node Link")
            systemImage: "doc.on.doc"
            onClicked: sheet.pasteNodeLink()
        },
        // Only a node that builds has a link to copy.
        VeskCopyButton {
            objectName: "copy-manual-node-link"
            anchors.verticalCenter: parent ? parent.verticalCenter : undefined
            visible: sheet.nodeLinkText.length > 0
            title: sheet.tr("Copy Node Link")
            copy: function () { return !!sheet.clipboard && sheet.clipboard.setText(sheet.nodeLinkText) }
        }
    ]
    // The share link of the node as it would be saved; empty when it does
    // not build.
    readonly property string nodeLinkText: built.ok && model && typeof model.nodeLink === "function"
                                           ? String(model.nodeLink(built.node) || "") : ""

    function tr(key) {
        return VeskText.get(key)
    }
    function newID() {
        const hex = "0123456789ABCDEF"
        let out = ""
        for (let i = 0; i < 32; ++i)
            out += hex[Math.floor(Math.random() * 16)]
        return out.substr(0, 8) + "-" + out.substr(8, 4) + "-4" + out.substr(13, 3) + "-A" + out.substr(17, 3) + "-" + out.substr(20, 12)
    }
    // Writes one field of the working node ("tls.serverName" reaches in).
    function set(path, value) {
        const parts = path.split(".")
        let target = node
        for (let i = 0; i < parts.length - 1; ++i)
            target = target[parts[i]]
        target[parts[parts.length - 1]] = value
        ++revision
    }
    function value(path) {
        revision
        const parts = path.split(".")
        let target = node
        for (let i = 0; i < parts.length; ++i)
            target = target === undefined || target === null ? "" : target[parts[i]]
        return target === undefined || target === null ? "" : target
    }
    function chooseProtocol(p) {
        if (p === node.protocolID)
            return
        errorMessage = ""
        portText = NodeProtocols.applyProtocolDefaults(node, p)
        ++revision
    }
    // Whole non-negative numbers, or nothing.
    function parseOptional(text, fieldName) {
        const trimmed = text.trim()
        if (trimmed.length === 0)
            return { ok: true, value: null }
        const value = NodeProtocols.parseUnsigned(trimmed, Number.MAX_SAFE_INTEGER)
        if (value === null)
            return { ok: false, error: VeskText.format("%@ must be a whole non-negative number.", [tr(fieldName)]) }
        return { ok: true, value: value }
    }
    // The node the texts describe, checked: { ok, node } or { ok, error }.
    function makeNode() {
        if (!NodeProtocols.isValidPort(portText))
            return { ok: false, error: tr("Enter a valid port from 1 to 65535.") }
        const result = NodeProtocols.copy(node)
        result.name = result.name.trim()
        result.server = result.server.trim()
        result.port = NodeProtocols.parseUnsigned(portText, 65535)
        result.allowedIPs = allowedIPsText.split(",").map(s => s.trim()).filter(s => s.length > 0)
        const up = parseOptional(uploadText, QT_TR_NOOP("Upload Mbps"))
        if (!up.ok)
            return up
        const down = parseOptional(downloadText, QT_TR_NOOP("Download Mbps"))
        if (!down.ok)
            return down
        result.uploadMbps = up.value
        result.downloadMbps = down.value
        const problem = NodeProtocols.nodeProblem(result)
        if (problem.length > 0)
            return { ok: false, error: tr(problem) }
        return { ok: true, node: result }
    }
    onPrimaryClicked: {
        errorMessage = ""
        const result = makeNode()
        if (!result.ok) {
            errorMessage = result.error
            return
        }
        if (save) {
            if (save(result.node))
                dismissed()
            else
                errorMessage = tr("Could not save the node. Check the configuration and try again.")
            return
        }
        if (!model || typeof model.createManualNode !== "function")
            return
        saving = true
        model.createManualNode(result.node, ok => {
            sheet.saving = false
            if (ok)
                sheet.dismissed()
            else
                sheet.errorMessage = sheet.model.profileMessage ? sheet.model.profileMessage
                                   : sheet.tr("Could not save the node. Check the configuration and try again.")
        })
    }
    // The names offered as dialers: the candidates in order, each once,
    // never empty and never the node's own name.
    function dialerProxyOptions() {
        revision
        const out = []
        for (const name of dialerCandidates || []) {
            if (name.length > 0 && name !== node.name && out.indexOf(name) < 0)
                out.push(name)
        }
        return out
    }
    function pasteNodeLink() {
        errorMessage = ""
        const text = clipboard ? String(clipboard.text() || "") : ""
        if (text.trim().length === 0) {
            errorMessage = tr("Clipboard does not contain a node share link.")
            return
        }
        if (!model || typeof model.parseNodeLink !== "function") {
            errorMessage = tr("Clipboard does not contain a node share link.")
            return
        }
        const parsed = model.parseNodeLink(text)
        if (!parsed || !parsed.ok) {
            errorMessage = parsed && parsed.error ? parsed.error : tr("Clipboard does not contain a node share link.")
            return
        }
        const pasted = parsed.node
        pasted.id = node.id
        if (dialerCandidates === null)
            pasted.dialerProxy = null
        node = pasted
        portText = String(pasted.port)
        uploadText = pasted.uploadMbps === null || pasted.uploadMbps === undefined ? "" : String(pasted.uploadMbps)
        downloadText = pasted.downloadMbps === null || pasted.downloadMbps === undefined ? "" : String(pasted.downloadMbps)
        allowedIPsText = pasted.allowedIPs && pasted.allowedIPs.length > 0 ? pasted.allowedIPs.join(", ") : "0.0.0.0/0, ::/0"
        if (pasted.transport.network !== 0 || pasted.tls.serverName || pasted.tls.realityPublicKey
                || pasted.tls.certificateFingerprint || pasted.tls.clientFingerprint || pasted.flow)
            showsAdvanced = true
        ++revision
    }
    // Reads the chosen key file; the key goes into the node unseen.
    function importPrivateKey(url) {
        const result = keyFile.read(url)
        if (!result.ok) {
            errorMessage = result.error
            return
        }
        set("privateKey", result.key)
        errorMessage = ""
    }
    function removePrivateKey() {
        set("privateKey", "")
        set("privateKeyPassphrase", null)
    }

    component TextRow: NodeFieldRow {
        id: textRow
        property string field
        property string fieldId
        property bool secret: false
        // Bound to one of the sheet's texts instead of a node field.
        property bool sheetText: false
        SheetTextField {
            objectName: textRow.fieldId.length > 0 ? textRow.fieldId : "manual-node-field-" + textRow.field
            width: parent.width
            secret: textRow.secret
            placeholderText: textRow.label
            text: textRow.sheetText ? sheet[textRow.field] : String(sheet.value(textRow.field))
            onTextEdited: {
                if (textRow.sheetText)
                    sheet[textRow.field] = text
                else
                    sheet.set(textRow.field, text)
            }
        }
    }
    component SwitchRow: VeskRowToggle {
        id: switchRow
        property string field
        width: parent ? parent.width - 28 : 400
        objectName: "manual-node-switch-" + field
        checked: { sheet.revision; return !!sheet.value(field) }
        onToggled: sheet.set(field, checked)
    }
    component Hint: Text {
        width: parent ? parent.width - 28 : 400
        color: VeskPalette.secondaryText
        font: VeskType.font(VeskType.caption)
        wrapMode: Text.Wrap
    }

    Rectangle { width: parent.width; height: 1; color: VeskPalette.separator }
    Flickable {
        id: formScroll
        objectName: "manual-node-form"
        width: parent.width
        // What is not the form (header, footer, buttons) takes about 220.
        height: Math.max(140, Math.min(380, sheet.maximumHeight - 220))
        contentWidth: width
        contentHeight: form.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: form
            width: formScroll.width
            spacing: 14

            NodeFormSection {
                header: sheet.tr("Connection")
                NodeFieldRow {
                    label: sheet.tr("Protocol")
                    MenuButton {
                        objectName: "manual-node-protocol"
                        title: NodeProtocols.names[sheet.protocolIndex]
                        items: NodeProtocols.names.map((name, i) => ({ id: "protocol-" + i, title: name }))
                        onTriggered: id => sheet.chooseProtocol(Number(id.substring(9)))
                    }
                }
                TextRow { label: sheet.tr("Node name"); field: "name"; fieldId: "manual-node-name" }
                Hint {
                    objectName: "manual-node-name-hint"
                    visible: { sheet.revision; return sheet.node.name.trim().length === 0 }
                    text: sheet.tr("Enter a node name.")
                }
                TextRow { label: sheet.tr("Server"); field: "server"; fieldId: "manual-node-server" }
                TextRow { label: sheet.tr("Port"); field: "portText"; fieldId: "manual-node-port"; sheetText: true }
                VeskInlineMessage {
                    objectName: "manual-node-port-warning"
                    visible: !NodeProtocols.isValidPort(sheet.portText)
                    width: parent.width - 28
                    kind: "warning"
                    isCompact: true
                    text: sheet.tr("Port must be between 1 and 65535.")
                }
            }

            NodeFormSection {
                objectName: "manual-node-authentication"
                header: sheet.tr("Authentication")
                Repeater {
                    model: NodeProtocols.authenticationRows(sheet.protocolIndex)
                    TextRow {
                        required property var modelData
                        label: sheet.tr(modelData.label)
                        field: modelData.field
                        fieldId: modelData.id
                        secret: modelData.secret
                    }
                }
                Item {
                    objectName: "manual-node-alter-id"
                    visible: sheet.protocolIndex === 3
                    width: parent.width - 28
                    height: 28
                    Text {
                        objectName: "manual-node-alter-id-title"
                        anchors.verticalCenter: parent.verticalCenter
                        text: VeskText.format("Alter ID: %lld", [sheet.value("alterID")])
                        color: VeskPalette.primaryText
                        font: VeskType.font(VeskType.body)
                    }
                    Row {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4
                        SheetButton {
                            objectName: "manual-node-alter-id-down"
                            small: true
                            text: "−"
                            enabled: sheet.value("alterID") > 0
                            onClicked: sheet.set("alterID", sheet.node.alterID - 1)
                        }
                        SheetButton {
                            objectName: "manual-node-alter-id-up"
                            small: true
                            text: "+"
                            enabled: sheet.value("alterID") < 65535
                            onClicked: sheet.set("alterID", sheet.node.alterID + 1)
                        }
                    }
                }
                Item {
                    objectName: "manual-node-ssh-key"
                    visible: sheet.protocolIndex === 10
                    width: parent.width - 28
                    height: 28
                    MessageLine {
                        objectName: "manual-node-ssh-key-status"
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - keyButtons.width - 12
                        kind: sheet.hasKey ? "result" : "note"
                        symbol: sheet.hasKey ? "shield.fill" : "lock.fill"
                        text: sheet.tr(sheet.hasKey ? "OpenSSH private key loaded" : "No private key selected")
                    }
                    Row {
                        id: keyButtons
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 6
                        SheetButton {
                            objectName: "choose-ssh-private-key"
                            small: true
                            text: sheet.tr(sheet.hasKey ? "Replace…" : "Choose Private Key…")
                            onClicked: {
                                if (sheet.model && typeof sheet.model.chooseKeyFile === "function")
                                    sheet.model.chooseKeyFile(url => sheet.importPrivateKey(url))
                            }
                        }
                        SheetButton {
                            objectName: "remove-ssh-private-key"
                            visible: sheet.hasKey
                            small: true
                            systemImage: "xmark.circle"
                            Accessible.name: sheet.tr("Remove Private Key")
                            onClicked: sheet.removePrivateKey()
                        }
                    }
                }
                TextRow {
                    visible: sheet.protocolIndex === 10 && sheet.hasKey
                    label: sheet.tr("Private key passphrase (optional)")
                    field: "privateKeyPassphrase"
                    fieldId: "manual-node-ssh-passphrase"
                    secret: true
                }
                Hint {
                    visible: sheet.protocolIndex === 10
                    text: sheet.tr("The selected key is read into memory, never displayed, and saved only in the encrypted profile library.")
                }
            }

            T.AbstractButton {
                id: advancedToggle
                objectName: "manual-node-advanced-toggle"
                width: parent.width
                height: 28
                onClicked: sheet.showsAdvanced = !sheet.showsAdvanced
                contentItem: Row {
                    spacing: 6
                    leftPadding: 8
                    VeskDisclosureChevron {
                        anchors.verticalCenter: parent.verticalCenter
                        isExpanded: sheet.showsAdvanced
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: sheet.tr("Advanced connection options")
                        color: VeskPalette.accent
                        font: VeskType.font(VeskType.body)
                    }
                }
            }

            NodeFormSection {
                objectName: "manual-node-transport"
                visible: sheet.showsAdvanced && NodeProtocols.showsTransport(sheet.protocolIndex)
                header: sheet.tr("Transport")
                NodeFieldRow {
                    label: sheet.tr("Network")
                    MenuButton {
                        objectName: "manual-node-network"
                        title: NodeProtocols.transportNames[sheet.value("transport.network")]
                        items: NodeProtocols.transports(sheet.protocolIndex).map(i => ({ id: "network-" + i, title: NodeProtocols.transportNames[i] }))
                        onTriggered: id => sheet.set("transport.network", Number(id.substring(8)))
                    }
                }
                Repeater {
                    model: { sheet.revision; return NodeProtocols.transportRows(sheet.node.transport.network) }
                    TextRow {
                        required property var modelData
                        label: sheet.tr(modelData.label)
                        field: "transport." + modelData.field
                    }
                }
            }

            NodeFormSection {
                id: tlsSection
                objectName: "manual-node-tls"
                visible: sheet.showsAdvanced && (NodeProtocols.offersTLSToggle(sheet.protocolIndex) || NodeProtocols.requiresTLS(sheet.protocolIndex))
                readonly property bool tlsOn: { sheet.revision; return sheet.node.tls.enabled || NodeProtocols.requiresTLS(sheet.protocolIndex) }
                header: sheet.tr("TLS & Identity")
                SwitchRow {
                    visible: NodeProtocols.offersTLSToggle(sheet.protocolIndex)
                    label: sheet.tr("Use TLS")
                    field: "tls.enabled"
                }
                MessageLine {
                    objectName: "manual-node-tls-required"
                    visible: NodeProtocols.requiresTLS(sheet.protocolIndex)
                    width: parent.width - 28
                    kind: "note"
                    symbol: "lock.fill"
                    text: sheet.tr("TLS is required by this protocol")
                }
                TextRow { visible: tlsSection.tlsOn; label: sheet.tr("Server name (SNI)"); field: "tls.serverName"; fieldId: "manual-node-sni" }
                SwitchRow { visible: tlsSection.tlsOn; label: sheet.tr("Skip certificate verification"); field: "tls.skipCertificateVerification" }
                VeskInlineMessage {
                    visible: tlsSection.tlsOn && sheet.value("tls.skipCertificateVerification") === true
                    width: parent.width - 28
                    kind: "warning"
                    isCompact: true
                    text: sheet.tr("This weakens server identity verification.")
                }
                TextRow {
                    visible: tlsSection.tlsOn && NodeProtocols.supportsCertificateFingerprint(sheet.protocolIndex)
                    label: sheet.tr("Certificate fingerprint (optional)")
                    field: "tls.certificateFingerprint"
                    fieldId: "manual-node-certificate-fingerprint"
                }
                Hint {
                    readonly property bool valid: NodeProtocols.isValidCertificateFingerprint(String(sheet.value("tls.certificateFingerprint")))
                    visible: tlsSection.tlsOn && NodeProtocols.supportsCertificateFingerprint(sheet.protocolIndex)
                    color: valid ? VeskPalette.secondaryText : VeskPalette.readable(VeskPalette.orange)
                    text: sheet.tr(valid ? "SHA-256 of the server certificate. When set, a self-signed server is trusted without skipping verification."
                                         : "Certificate fingerprint must be 64 hexadecimal characters; colons are allowed.")
                }
                Text {
                    objectName: "manual-node-reality"
                    visible: sheet.protocolIndex === 4 && sheet.value("tls.enabled") === true
                    text: sheet.tr("REALITY")
                    color: VeskPalette.primaryText
                    font: VeskType.font(VeskType.body, Font.DemiBold)
                }
                TextRow {
                    visible: sheet.protocolIndex === 4 && sheet.value("tls.enabled") === true
                    label: sheet.tr("Public key"); field: "tls.realityPublicKey"; fieldId: "manual-node-reality-public-key"
                }
                TextRow {
                    visible: sheet.protocolIndex === 4 && sheet.value("tls.enabled") === true
                    label: sheet.tr("Short ID (optional)"); field: "tls.realityShortID"; fieldId: "manual-node-reality-short-id"
                }
                TextRow {
                    visible: sheet.protocolIndex === 4 && sheet.value("tls.enabled") === true
                    label: sheet.tr("Client fingerprint"); field: "tls.clientFingerprint"; fieldId: "manual-node-client-fingerprint"
                }
                VeskInlineMessage {
                    objectName: "manual-node-reality-validation"
                    readonly property string problem: { sheet.revision; return NodeProtocols.realityProblem(sheet.node) }
                    visible: sheet.protocolIndex === 4 && sheet.value("tls.enabled") === true && problem.length > 0
                    width: parent.width - 28
                    kind: "warning"
                    isCompact: true
                    text: sheet.tr(problem)
                }
            }

            NodeFormSection {
                objectName: "manual-node-options"
                visible: sheet.showsAdvanced
                header: sheet.tr("Protocol Options")
                Hint {
                    visible: sheet.protocolIndex === 0
                    text: sheet.tr("HTTP CONNECT uses TCP. Enable TLS above for HTTPS CONNECT.")
                }
                SwitchRow {
                    visible: [1, 2, 3, 4, 5, 8].indexOf(sheet.protocolIndex) >= 0
                    label: sheet.tr("UDP relay")
                    field: "udp"
                }
                TextRow { visible: sheet.protocolIndex === 4; label: sheet.tr("Flow (optional)"); field: "flow" }
                VeskRowToggle {
                    objectName: "manual-node-salamander"
                    visible: sheet.protocolIndex === 6
                    width: parent.width - 28
                    label: sheet.tr("Salamander obfuscation")
                    checked: sheet.value("obfuscation") === "salamander"
                    onToggled: {
                        sheet.set("obfuscation", checked ? "salamander" : "")
                        if (!checked)
                            sheet.set("obfuscationPassword", "")
                    }
                }
                TextRow {
                    visible: sheet.protocolIndex === 6 && sheet.value("obfuscation") === "salamander"
                    label: sheet.tr("Obfuscation password"); field: "obfuscationPassword"; secret: true
                }
                TextRow { visible: sheet.protocolIndex === 6; label: sheet.tr("Upload Mbps (optional)"); field: "uploadText"; sheetText: true }
                TextRow { visible: sheet.protocolIndex === 6; label: sheet.tr("Download Mbps (optional)"); field: "downloadText"; sheetText: true }
                TextRow { visible: sheet.protocolIndex === 7; label: sheet.tr("Congestion controller (optional)"); field: "congestionController" }
                TextRow { visible: sheet.protocolIndex === 7; label: sheet.tr("UDP relay mode (optional)"); field: "udpRelayMode" }
                TextRow { visible: sheet.protocolIndex === 9; label: sheet.tr("Local IPv4 CIDR"); field: "localAddress" }
                TextRow { visible: sheet.protocolIndex === 9; label: sheet.tr("Local IPv6 CIDR (optional)"); field: "localIPv6Address" }
                TextRow { visible: sheet.protocolIndex === 9; label: sheet.tr("Allowed IPs"); field: "allowedIPsText"; sheetText: true }
                SwitchRow { visible: sheet.protocolIndex === 9; label: sheet.tr("UDP"); field: "udp" }
                TextRow { visible: sheet.protocolIndex === 11; label: sheet.tr("Congestion control (optional)"); field: "congestionController" }
                NodeFieldRow {
                    visible: sheet.dialerCandidates !== null
                    label: sheet.tr("Dialer proxy (optional)")
                    MenuButton {
                        objectName: "manual-node-dialer-proxy"
                        readonly property string chosen: sheet.value("dialerProxy") || ""
                        readonly property var offered: sheet.dialerProxyOptions()
                        // A dialer that names no other node of the profile
                        // stays visible, and chosen, until another is picked.
                        readonly property bool isStale: chosen.length > 0 && offered.indexOf(chosen) < 0
                        title: chosen.length === 0 ? sheet.tr("None")
                               : isStale ? VeskText.format("%@ (not in this profile)", [chosen]) : chosen
                        items: [{ id: "dialer-none", title: sheet.tr("None") }]
                               .concat(offered.map(n => ({ id: "dialer-" + n, title: n })))
                               .concat(isStale ? [{ id: "dialer-" + chosen,
                                                   title: VeskText.format("%@ (not in this profile)", [chosen]) }] : [])
                        onTriggered: id => sheet.set("dialerProxy", id === "dialer-none" ? null : id.substring(7))
                    }
                }
            }
        }
    }
    Rectangle { width: parent.width; height: 1; color: VeskPalette.separator }
    Column {
        width: parent.width
        spacing: 8
        VeskInlineMessage {
            objectName: "manual-node-error"
            visible: sheet.errorMessage.length > 0
            width: parent.width
            kind: "failure"
            text: sheet.errorMessage
        }
        MessageLine {
            width: parent.width
            kind: "note"
            symbol: "lock.fill"
            text: sheet.tr("Stored in the encrypted profile library")
        }
    }
}
