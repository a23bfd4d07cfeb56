// The node checks: what a node needs before it may be stored and compiled,
// worded by the editor's field names. They follow what the engine's reader
// and its outbounds refuse, so a node that passes is one the engine runs.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "kit/core/text.h"
#include "kit/profiles/vesk_node.h"
#include "kit/profiles/vesk_ssh_private_key_document.h"
#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/encoding/uuid.h"
#include "skarn-lib/proxy/shadowsocks/cipher.h"

namespace kit {
namespace {

using P = VeskNodeProtocol;
using Fault = std::optional<VeskNodeValidationError>;

VeskNodeValidationError missing(std::string field, std::string requirement = {}) {
  return {VeskNodeValidationError::Kind::missingValue, std::move(field), std::move(requirement)};
}

VeskNodeValidationError invalid(std::string field, std::string requirement) {
  return {VeskNodeValidationError::Kind::invalidValue, std::move(field), std::move(requirement)};
}

void trim(std::string& text) { text = std::string(trim_whitespace(text)); }

bool has_control_or_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool is_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// An address with an optional "/prefix" of at most `maximumPrefix`.
bool is_address_or_network(std::string_view text, int family) {
  const int maximumPrefix = family == AF_INET ? 32 : 128;
  std::string address(text.substr(0, text.find('/')));
  if (address.size() < text.size()) {
    std::string_view prefix = text.substr(address.size() + 1);
    int value = -1;
    auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), value);
    if (prefix.empty() || error != std::errc() || end != prefix.data() + prefix.size() || value < 0 ||
        value > maximumPrefix) {
      return false;
    }
  }
  unsigned char buffer[16];
  return inet_pton(family, address.c_str(), buffer) == 1;
}

bool is_network(std::string_view text) {
  return is_address_or_network(text, AF_INET) || is_address_or_network(text, AF_INET6);
}

// WireGuard keys are 32 bytes, written in Base64 or in hexadecimal.
bool is_wireguard_key(std::string_view text) {
  if (text.size() == 64 && is_hex(text)) return true;
  auto bytes = skarn::encoding::decode_base64(text);
  return bytes.ok() && bytes->size() == 32;
}

// Transport paths go into the request line as they are.
bool is_request_path(std::string_view path) {
  return std::none_of(path.begin(), path.end(), [](unsigned char c) {
    return c <= 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '|' ||
           c == '#';
  });
}

bool equals_one_of(std::string_view value, std::initializer_list<std::string_view> choices) {
  const std::string lower = ascii_lower(value);
  return std::find(choices.begin(), choices.end(), lower) != choices.end();
}

Fault check_endpoint(const VeskNode& node) {
  if (node.name.empty()) return missing("Node name");
  if (has_control(node.name)) return invalid("Node name", "Node name cannot contain line breaks or control characters.");
  if (node.server.empty()) return missing("Server");
  if (has_control_or_space(node.server) || node.server.find_first_of("/?#@[]") != std::string::npos) {
    return invalid("Server", "Server must be a host name or an IP address.");
  }
  if (node.port == 0) return invalid("Port", "Port must be between 1 and 65535.");
  return std::nullopt;
}

Fault check_uuid(const VeskNode& node) {
  if (node.uuid.empty()) return missing("UUID");
  if (!skarn::encoding::Uuid::parse(node.uuid).ok()) {
    return invalid("UUID", "UUID must have the form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx in hexadecimal digits.");
  }
  return std::nullopt;
}

Fault check_ssh_key(const VeskNode& node) {
  if (node.privateKey.empty()) return std::nullopt;
  auto inspection = VeskSSHPrivateKeyDocument::inspect(node.privateKey);
  if (!inspection.ok()) return invalid("Private key", inspection.error().description);
  if (inspection->isEncrypted && !node.privateKeyPassphrase) {
    return missing("Private key passphrase", "The private key is encrypted: enter its passphrase.");
  }
  return std::nullopt;
}

Fault check_credentials(const VeskNode& node) {
  switch (node.protocolID) {
    case P::http:
    case P::socks5: return std::nullopt;
    case P::shadowsocks: {
      if (node.cipher.empty()) return missing("Cipher");
      auto spec = skarn::proxy::shadowsocks::cipher_spec(node.cipher);
      if (!spec.ok()) {
        return invalid("Cipher",
                       "Cipher must be one the engine supports, such as aes-128-gcm, aes-256-gcm, "
                       "chacha20-ietf-poly1305 or 2022-blake3-aes-128-gcm.");
      }
      if (node.password.empty()) return missing("Password");
      if (!skarn::proxy::shadowsocks::key_material(*spec, node.password).ok()) {
        return invalid("Password", "A 2022 cipher's password must be a Base64 key of the cipher's key length.");
      }
      return std::nullopt;
    }
    case P::vmess:
    case P::vless: return check_uuid(node);
    case P::trojan:
    case P::hysteria2:
    case P::anytls:
      if (node.password.empty()) return missing("Password");
      return std::nullopt;
    case P::tuic:
      if (auto fault = check_uuid(node)) return fault;
      if (node.password.empty()) return missing("Password");
      return std::nullopt;
    case P::wireguard: {
      const std::string keyForm = " must be a WireGuard key: 32 bytes in Base64 (44 characters) or hexadecimal.";
      if (node.privateKey.empty()) return missing("Private key");
      if (!is_wireguard_key(node.privateKey)) return invalid("Private key", "Private key" + keyForm);
      if (node.publicKey.empty()) return missing("Peer public key");
      if (!is_wireguard_key(node.publicKey)) return invalid("Peer public key", "Peer public key" + keyForm);
      if (!node.preSharedKey.empty() && !is_wireguard_key(node.preSharedKey)) {
        return invalid("Pre-shared key", "Pre-shared key" + keyForm);
      }
      return std::nullopt;
    }
    case P::ssh:
      if (node.username.empty()) return missing("Username");
      if (node.password.empty() && node.privateKey.empty()) {
        return missing("Password", "An SSH node needs a password or a private key.");
      }
      return check_ssh_key(node);
    case P::shadowquic:
      if (node.username.empty()) return missing("Username");
      if (node.password.empty()) return missing("Password");
      return std::nullopt;
  }
  return std::nullopt;
}

Fault check_transport(const VeskNode& node) {
  if (node.protocolID != P::vmess && node.protocolID != P::vless && node.protocolID != P::trojan) {
    return std::nullopt;
  }
  const VeskNodeTransportOptions& t = node.transport;
  switch (t.network) {
    case VeskNodeTransport::tcp: return std::nullopt;
    case VeskNodeTransport::http2:
      if (node.protocolID == P::trojan) return invalid("Network", "Trojan nodes cannot use HTTP/2.");
      [[fallthrough]];
    case VeskNodeTransport::webSocket:
      if (!is_request_path(t.path)) {
        return invalid("Path", "Path cannot contain spaces, control characters or any of < > \\ ^ ` | #.");
      }
      if (has_control_or_space(t.host)) return invalid("Host", "Host must be a host name without spaces.");
      return std::nullopt;
    case VeskNodeTransport::grpc:
      if (!is_request_path(t.serviceName)) {
        return invalid("Service name",
                       "Service name cannot contain spaces, control characters or any of < > \\ ^ ` | #.");
      }
      return std::nullopt;
  }
  return std::nullopt;
}

Fault check_options(const VeskNode& node) {
  switch (node.protocolID) {
    case P::hysteria2:
      if (!node.obfuscation.empty() && node.obfuscation != "salamander") {
        return invalid("Obfuscation", "Obfuscation must be salamander or none.");
      }
      if (!node.obfuscation.empty() && node.obfuscationPassword.empty()) return missing("Obfuscation password");
      return std::nullopt;
    case P::tuic:
      if (!node.congestionController.empty() &&
          !equals_one_of(node.congestionController, {"bbr", "cubic", "new_reno", "newreno", "new-reno"})) {
        return invalid("Congestion controller", "Congestion controller must be bbr, cubic or new_reno.");
      }
      if (!node.udpRelayMode.empty() && !equals_one_of(node.udpRelayMode, {"native", "quic"})) {
        return invalid("UDP relay mode", "UDP relay mode must be native or quic.");
      }
      return std::nullopt;
    case P::wireguard:
      if (node.localAddress.empty()) return missing("Local IPv4 CIDR");
      if (!is_address_or_network(node.localAddress, AF_INET)) {
        return invalid("Local IPv4 CIDR", "Local IPv4 CIDR must be an IPv4 address such as 10.0.0.2/32.");
      }
      if (!node.localIPv6Address.empty() && !is_address_or_network(node.localIPv6Address, AF_INET6)) {
        return invalid("Local IPv6 CIDR", "Local IPv6 CIDR must be an IPv6 address such as fd00::2/128.");
      }
      for (const std::string& network : node.allowedIPs) {
        if (!is_network(network)) {
          return invalid("Allowed IPs", "Allowed IPs must be addresses or ranges such as 0.0.0.0/0, separated by commas.");
        }
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

std::string VeskNodeValidationError::code() const {
  return kind == Kind::missingValue ? "missingNodeValue" : "invalidNodeValue";
}

std::string VeskNodeValidationError::description() const {
  if (!requirement.empty()) return requirement;
  return field + (kind == Kind::missingValue ? " is required." : " is not valid.");
}

bool VeskNode::supportsCertificateFingerprint() const {
  switch (protocolID) {
    case P::shadowsocks:
    case P::wireguard:
    case P::ssh:
    case P::shadowquic: return false;
    default: return !usesReality();
  }
}

std::optional<VeskNodeValidationError> VeskNode::validateCertificateFingerprint() const {
  std::string digits;
  for (char c : trim_whitespace(tls.certificateFingerprint)) {
    if (c != ':') digits += c;
  }
  if (tls.certificateFingerprint.empty() || (digits.size() == 64 && is_hex(digits))) return std::nullopt;
  return invalid("Certificate fingerprint",
                 "Certificate fingerprint must be 64 hexadecimal characters; colons are allowed.");
}

bool VeskNode::usesReality() const {
  return protocolID == P::vless && tls.enabled && (!tls.realityPublicKey.empty() || !tls.realityShortID.empty());
}

std::optional<VeskNodeValidationError> VeskNode::validateRealityConfiguration() const {
  if (!usesReality()) return std::nullopt;
  const std::string keyForm = "REALITY public key must be a 32-byte Base64URL value.";
  if (trim_whitespace(tls.serverName).empty()) {
    return missing("Reality server name", "Server name (SNI) is required when REALITY is configured.");
  }
  const std::string_view key = trim_whitespace(tls.realityPublicKey);
  if (key.empty()) return missing("Reality public key", keyForm);
  if (trim_whitespace(tls.clientFingerprint).empty()) {
    return missing("Client fingerprint", "Client fingerprint is required when REALITY is configured.");
  }
  auto decoded = skarn::encoding::decode_base64(key, skarn::encoding::Base64Alphabet::UrlSafeNoPad);
  if (!decoded.ok() || decoded->size() != 32) return invalid("Reality public key", keyForm);
  const std::string_view shortID = trim_whitespace(tls.realityShortID);
  if (shortID.size() % 2 != 0 || shortID.size() > 16 || !is_hex(shortID)) {
    return invalid("Reality short ID",
                   "REALITY Short ID must contain an even number of hexadecimal characters, up to 16.");
  }
  return std::nullopt;
}

Result<VeskNode> VeskNode::validated() const {
  VeskNode node = *this;
  for (std::string* text : {&node.name, &node.server, &node.username, &node.uuid, &node.cipher,
                            &node.publicKey, &node.preSharedKey, &node.localAddress, &node.localIPv6Address,
                            &node.tls.serverName, &node.tls.realityPublicKey, &node.tls.realityShortID,
                            &node.tls.clientFingerprint, &node.tls.certificateFingerprint, &node.transport.host,
                            &node.transport.serviceName, &node.flow, &node.obfuscation,
                            &node.congestionController, &node.udpRelayMode}) {
    trim(*text);
  }
  // An SSH key is a document of its own, kept as it was read.
  if (node.protocolID == P::wireguard) trim(node.privateKey);
  if (node.protocolID == P::shadowsocks) node.cipher = ascii_lower(node.cipher);
  if (node.server.size() > 2 && node.server.front() == '[' && node.server.back() == ']') {
    node.server = node.server.substr(1, node.server.size() - 2);
  }
  std::vector<std::string> networks;
  for (const std::string& network : node.allowedIPs) {
    std::string trimmed(trim_whitespace(network));
    if (!trimmed.empty()) networks.push_back(std::move(trimmed));
  }
  node.allowedIPs = std::move(networks);
  if (node.dialerProxy) {
    trim(*node.dialerProxy);
    if (node.dialerProxy->empty()) node.dialerProxy.reset();
  }
  if (node.privateKeyPassphrase && node.privateKeyPassphrase->empty()) node.privateKeyPassphrase.reset();

  Fault fault = check_endpoint(node);
  if (!fault) fault = check_credentials(node);
  if (!fault && usesTLS(node) && node.supportsCertificateFingerprint()) fault = node.validateCertificateFingerprint();
  if (!fault) fault = node.validateRealityConfiguration();
  if (!fault) fault = check_transport(node);
  if (!fault) fault = check_options(node);
  if (fault) return fault->error();
  return node;
}

}  // namespace kit
