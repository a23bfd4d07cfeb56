pragma Singleton
import QtQuick

// What the node editor shows for each of the twelve protocols, by their
// position: 0 HTTP, 1 SOCKS5, 2 Shadowsocks, 3 VMess, 4 VLESS, 5 Trojan,
// 6 Hysteria2, 7 TUIC, 8 AnyTLS, 9 WireGuard, 10 SSH, 11 ShadowQUIC.
QtObject {
    readonly property var names: ["HTTP", "SOCKS5", "Shadowsocks", "VMess", "VLESS", "Trojan", "Hysteria2", "TUIC",
                                  "AnyTLS", "WireGuard", "SSH", "ShadowQUIC"]
    readonly property var defaultPorts: ["8080", "1080", "8388", "443", "443", "443", "443", "443", "443", "51820",
                                         "22", "443"]
    readonly property var transportNames: ["TCP", "WebSocket", "HTTP/2", "gRPC"]

    // A new node, as the editor starts it.
    function newNode(id) {
        return {
            id: id, name: "", protocolID: 4, server: "", port: 443, username: "", password: "", uuid: "",
            cipher: "", alterID: 0, udp: true,
            tls: { enabled: true, serverName: "", skipCertificateVerification: false, realityPublicKey: "",
                   realityShortID: "", clientFingerprint: "chrome", certificateFingerprint: "" },
            transport: { network: 0, path: "", host: "", serviceName: "" },
            flow: "", obfuscation: "", obfuscationPassword: "", uploadMbps: null, downloadMbps: null,
            congestionController: "", udpRelayMode: "", privateKey: "", publicKey: "", preSharedKey: "",
            localAddress: "", localIPv6Address: "", allowedIPs: [], mtu: null, privateKeyPassphrase: null,
            dialerProxy: null
        }
    }
    function copy(node) {
        return JSON.parse(JSON.stringify(node))
    }

    // The credential rows: { label, field, secret, id }.
    function authenticationRows(p) {
        const pw = (label) => ({ label: label, field: "password", secret: true, id: "" })
        switch (p) {
        case 0: case 1:
            return [{ label: QT_TR_NOOP("Username (optional)"), field: "username", secret: false, id: "" }, pw(QT_TR_NOOP("Password (optional)"))]
        case 2:
            return [{ label: QT_TR_NOOP("Cipher"), field: "cipher", secret: false, id: "" }, pw(QT_TR_NOOP("Password"))]
        case 3:
            return [{ label: QT_TR_NOOP("UUID"), field: "uuid", secret: false, id: "manual-node-uuid" },
                    { label: QT_TR_NOOP("Cipher"), field: "cipher", secret: false, id: "" }]
        case 4:
            return [{ label: QT_TR_NOOP("UUID"), field: "uuid", secret: false, id: "manual-node-uuid" }]
        case 5: case 6: case 8:
            return [pw(QT_TR_NOOP("Password"))]
        case 7:
            return [{ label: QT_TR_NOOP("UUID"), field: "uuid", secret: false, id: "manual-node-uuid" }, pw(QT_TR_NOOP("Password"))]
        case 9:
            return [{ label: QT_TR_NOOP("Private key"), field: "privateKey", secret: true, id: "manual-node-wireguard-private-key" },
                    { label: QT_TR_NOOP("Peer public key"), field: "publicKey", secret: false, id: "" },
                    { label: QT_TR_NOOP("Pre-shared key (optional)"), field: "preSharedKey", secret: true, id: "" }]
        case 10:
            return [{ label: QT_TR_NOOP("Username"), field: "username", secret: false, id: "manual-node-username" },
                    pw(QT_TR_NOOP("Password (optional)"))]
        default:
            return [{ label: QT_TR_NOOP("Username"), field: "username", secret: false, id: "" }, pw(QT_TR_NOOP("Password"))]
        }
    }
    function offersTLSToggle(p) {
        return p === 0 || p === 1 || p === 3 || p === 4
    }
    function requiresTLS(p) {
        return p === 5 || p === 6 || p === 7 || p === 8 || p === 11
    }
    function showsTransport(p) {
        return p === 3 || p === 4 || p === 5
    }
    // The transport picker's cases: Trojan has no HTTP/2.
    function transports(p) {
        return p === 5 ? [0, 1, 3] : [0, 1, 2, 3]
    }
    function transportRows(network) {
        switch (network) {
        case 1: return [{ label: QT_TR_NOOP("Path (optional)"), field: "path" }, { label: QT_TR_NOOP("Host header (optional)"), field: "host" }]
        case 2: return [{ label: QT_TR_NOOP("Path (optional)"), field: "path" }, { label: QT_TR_NOOP("Host (optional)"), field: "host" }]
        case 3: return [{ label: QT_TR_NOOP("Service name (optional)"), field: "serviceName" }]
        }
        return []
    }
    function supportsCertificateFingerprint(p) {
        return p !== 2 && p !== 9 && p !== 10
    }

    // A protocol change: TCP transport, the TLS switch and the port of the
    // new protocol; a Shadowsocks node without a cipher gets one.
    function applyProtocolDefaults(node, p) {
        node.protocolID = p
        node.transport.network = 0
        if (p === 2) {
            if (node.cipher.length === 0)
                node.cipher = "aes-128-gcm"
        } else {
            node.tls.enabled = p === 3 || p === 4
        }
        return defaultPorts[p] !== undefined ? defaultPorts[p] : "443"
    }

    // An optional sign, then digits only; "-" only for zero.
    function parseUnsigned(text, maximum) {
        const m = /^([+-]?)([0-9]+)$/.exec(text)
        if (!m)
            return null
        const value = Number(m[2])
        if (value > maximum || (m[1] === "-" && value !== 0))
            return null
        return value
    }
    function isValidPort(text) {
        const value = parseUnsigned(text, 65535)
        return value !== null && value !== 0
    }
    function isValidCertificateFingerprint(text) {
        return text.length === 0 || /^[0-9a-fA-F]{64}$/.test(text.replace(/:/g, ""))
    }
    // The REALITY hint, or an empty text when the settings are valid (or
    // REALITY is not configured: no public key and no short ID).
    function realityProblem(node) {
        const tls = node.tls
        if (tls.realityPublicKey.length === 0 && tls.realityShortID.length === 0)
            return ""
        if (tls.serverName.trim().length === 0)
            return QT_TR_NOOP("Server name (SNI) is required when REALITY is configured.")
        if (!/^[A-Za-z0-9_-]{43}=?$/.test(tls.realityPublicKey))
            return QT_TR_NOOP("REALITY public key must be a 32-byte Base64URL value.")
        if (tls.clientFingerprint.trim().length === 0)
            return QT_TR_NOOP("Client fingerprint is required when REALITY is configured.")
        if (tls.realityShortID.length > 0 && !/^([0-9a-fA-F]{2}){1,8}$/.test(tls.realityShortID))
            return QT_TR_NOOP("REALITY Short ID must contain an even number of hexadecimal characters, up to 16.")
        return ""
    }
    // What keeps a built node from being saved, or an empty text.
    function nodeProblem(node) {
        if (node.name.length === 0)
            return QT_TR_NOOP("Enter a node name.")
        if (node.server.length === 0)
            return QT_TR_NOOP("Enter a server address.")
        const uuidPattern = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/
        const p = node.protocolID
        if ((p === 3 || p === 4 || p === 7) && !uuidPattern.test(node.uuid.trim()))
            return QT_TR_NOOP("Enter a valid UUID.")
        if ((p === 2 || p === 5 || p === 6 || p === 7 || p === 8 || p === 11) && node.password.length === 0)
            return QT_TR_NOOP("Enter a password.")
        if (p === 2 && node.cipher.trim().length === 0)
            return QT_TR_NOOP("Enter a cipher.")
        if (p === 9 && (node.privateKey.length === 0 || node.publicKey.trim().length === 0))
            return QT_TR_NOOP("Enter the WireGuard private key and the peer public key.")
        if (p === 9 && node.localAddress.trim().length === 0)
            return QT_TR_NOOP("Enter the local IPv4 address.")
        if ((p === 10 || p === 11) && node.username.trim().length === 0)
            return QT_TR_NOOP("Enter a username.")
        if (p === 10 && node.password.length === 0 && node.privateKey.length === 0)
            return QT_TR_NOOP("Enter a password or choose a private key.")
        if (!isValidCertificateFingerprint(node.tls.certificateFingerprint))
            return QT_TR_NOOP("Certificate fingerprint must be 64 hexadecimal characters; colons are allowed.")
        if (p === 4 && node.tls.enabled) {
            const reality = realityProblem(node)
            if (reality.length > 0)
                return reality
        }
        return ""
    }
}
