#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/error.h"

// One proxy node of a native profile: what the node editor edits, what share
// links carry and what the node-profile compiler turns into a proxy entry.
namespace kit {

// The twelve node protocols. The editor depends on this order.
enum class VeskNodeProtocol : std::uint8_t {
  http, socks5, shadowsocks, vmess, vless, trojan, hysteria2, tuic, anytls, wireguard, ssh,
  shadowquic,
};

inline constexpr std::array<VeskNodeProtocol, 12> kAllVeskNodeProtocols = {
    VeskNodeProtocol::http,      VeskNodeProtocol::socks5,    VeskNodeProtocol::shadowsocks,
    VeskNodeProtocol::vmess,     VeskNodeProtocol::vless,     VeskNodeProtocol::trojan,
    VeskNodeProtocol::hysteria2, VeskNodeProtocol::tuic,      VeskNodeProtocol::anytls,
    VeskNodeProtocol::wireguard, VeskNodeProtocol::ssh,       VeskNodeProtocol::shadowquic};

// "HTTP", "SOCKS5", "Shadowsocks", "VMess", ...
std::string_view displayName(VeskNodeProtocol protocol);

enum class VeskNodeTransport : std::uint8_t { tcp, webSocket, http2, grpc };

struct VeskNodeTLS {
  bool enabled = true;
  std::string serverName;
  bool skipCertificateVerification = false;
  std::string realityPublicKey;
  std::string realityShortID;
  std::string clientFingerprint = "chrome";
  std::string certificateFingerprint;

  bool operator==(const VeskNodeTLS&) const = default;
};

struct VeskNodeTransportOptions {
  VeskNodeTransport network = VeskNodeTransport::tcp;
  std::string path;
  std::string host;
  std::string serviceName;

  bool operator==(const VeskNodeTransportOptions&) const = default;
};

// Why one node cannot be used: a value it needs is missing, or a value has
// a form the engine does not take. `field` names the value as the node
// editor labels it ("Server", "Local IPv4 CIDR", "Reality public key", ...),
// so the editor can tell which row is at fault.
struct VeskNodeValidationError {
  enum class Kind : std::uint8_t { missingValue, invalidValue };
  Kind kind = Kind::missingValue;
  std::string field;
  // What form the value must have; empty for a missing value.
  std::string requirement;

  // "missingNodeValue" or "invalidNodeValue".
  std::string code() const;
  // "Server is required.", or the requirement.
  std::string description() const;
  Error error() const { return make_error(code(), description()); }

  bool operator==(const VeskNodeValidationError&) const = default;
};

// The defaults are those of a new node in the editor.
struct VeskNode {
  std::string id;  // a UUID text
  std::string name;
  VeskNodeProtocol protocolID = VeskNodeProtocol::vless;
  std::string server;
  std::uint16_t port = 443;
  std::string username;
  std::string password;
  std::string uuid;
  std::string cipher;
  std::uint16_t alterID = 0;
  bool udp = true;
  VeskNodeTLS tls;
  VeskNodeTransportOptions transport;
  std::string flow;
  std::string obfuscation;
  std::string obfuscationPassword;
  std::optional<std::uint64_t> uploadMbps;
  std::optional<std::uint64_t> downloadMbps;
  std::string congestionController;
  std::string udpRelayMode;
  std::string privateKey;
  std::string publicKey;
  std::string preSharedKey;
  std::string localAddress;
  std::string localIPv6Address;
  std::vector<std::string> allowedIPs;
  std::optional<std::uint16_t> mtu;
  std::optional<std::string> privateKeyPassphrase;
  std::optional<std::string> dialerProxy;

  // The node as it is stored and compiled: texts trimmed, an IPv6 server
  // without brackets, empty optional texts absent, allowed IPs without
  // empty entries; or the first fault, in the editor's order (name,
  // server, port, credentials, TLS, REALITY, transport, options). Cheap and
  // in memory: the editor calls it on every redraw.
  Result<VeskNode> validated() const;
  // Whether the protocol verifies a server certificate that a SHA-256
  // fingerprint can pin (not under REALITY, which has no certificate).
  bool supportsCertificateFingerprint() const;
  // An empty fingerprint passes; otherwise 64 hexadecimal digits, colons
  // anywhere among them.
  std::optional<VeskNodeValidationError> validateCertificateFingerprint() const;
  // Whether REALITY is set up: a VLESS node over TLS with a public key or a
  // short ID.
  bool usesReality() const;
  // With REALITY set up: a server name, a public key that is 32 bytes of
  // Base64URL, a client fingerprint, and a short ID of an even number of
  // hexadecimal digits, at most 16 (or none). The fields are reported as
  // "Reality server name", "Reality public key", "Client fingerprint" and
  // "Reality short ID".
  std::optional<VeskNodeValidationError> validateRealityConfiguration() const;

  bool operator==(const VeskNode&) const = default;
};

// Protocols whose TLS cannot be switched off (their handshake is TLS or QUIC).
bool requiresTLS(VeskNodeProtocol protocol);
// Whether a node of this protocol speaks TLS with the settings it has.
bool usesTLS(const VeskNode& node);

}  // namespace kit
