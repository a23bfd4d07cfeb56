#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "skarn-lib/common/result.h"

// A TLS 1.3 ClientHello taken apart: what a server needs to answer it, and
// where the bytes that JLS treats specially (the random and the PSK
// binders) sit. The spans point into the message given to the parser,
// which must outlive the result.
namespace skarn::proxy::transport::tls13 {

inline constexpr uint16_t kExtensionServerName = 0x0000;
inline constexpr uint16_t kExtensionSupportedGroups = 0x000a;
inline constexpr uint16_t kExtensionSignatureAlgorithms = 0x000d;
inline constexpr uint16_t kExtensionAlpn = 0x0010;
inline constexpr uint16_t kExtensionPreSharedKey = 0x0029;
inline constexpr uint16_t kExtensionEarlyData = 0x002a;
inline constexpr uint16_t kExtensionSupportedVersions = 0x002b;
inline constexpr uint16_t kExtensionPskModes = 0x002d;
inline constexpr uint16_t kExtensionKeyShare = 0x0033;
inline constexpr uint16_t kExtensionQuicTransportParameters = 0x0039;

// Offset of the 32-byte random in a ClientHello or ServerHello handshake
// message (after the 4-byte header and the legacy version).
inline constexpr std::size_t kHelloRandomOffset = 6;

struct PskIdentity {
  std::span<const uint8_t> identity;
  uint32_t obfuscated_ticket_age = 0;
};

struct ClientHelloInfo {
  std::array<uint8_t, 32> random{};
  std::span<const uint8_t> session_id;
  std::vector<uint16_t> cipher_suites;
  // The host_name entry of server_name, if there is one.
  std::optional<std::string> server_name;
  std::vector<std::string> alpn;
  std::vector<uint16_t> supported_versions;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> signature_schemes;
  struct KeyShare {
    uint16_t group = 0;
    std::span<const uint8_t> key;
  };
  std::vector<KeyShare> key_shares;
  std::optional<std::span<const uint8_t>> quic_transport_parameters;
  bool early_data = false;
  std::vector<uint8_t> psk_modes;
  std::vector<PskIdentity> psk_identities;
  std::vector<std::span<const uint8_t>> psk_binders;
  // Offset in the message of the binders list (its 2-byte length first);
  // zero without a pre_shared_key extension.
  std::size_t binders_offset = 0;
};

// `message` is the whole handshake message, its 4-byte header included.
// Fails on anything malformed: a wrong type or length, an extension that
// overruns, a duplicate extension, pre_shared_key not last, a binder count
// that differs from the identity count.
Result<ClientHelloInfo> parse_client_hello(std::span<const uint8_t> message);

}  // namespace skarn::proxy::transport::tls13
