#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  bool operator==(const VeskNode&) const = default;
};

// Protocols whose TLS cannot be switched off (their handshake is TLS or QUIC).
bool requiresTLS(VeskNodeProtocol protocol);
// Whether a node of this protocol speaks TLS with the settings it has.
bool usesTLS(const VeskNode& node);

}  // namespace kit
