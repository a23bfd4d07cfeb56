/*
 * Turns one complete ClientHello handshake message into a ClientHelloInfo, checking structure but
 * not cryptography: binders and key shares are collected, not verified. parse_client_hello reads
 * the fixed fields, then hands each known extension body to a reader that appends to the shared
 * info. A reader returning false fails the whole parse, so a partly filled info never reaches the
 * caller.
 */
#include "skarn-lib/proxy/transport/tls13/client_hello.h"

#include <algorithm>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/transport/tls13/wire.h"

namespace skarn::proxy::transport::tls13 {
namespace {

SkarnError malformed_hello() { return io_error(IoKind::Other, "malformed ClientHello"); }

// Appends big-endian pairs to `out`, so bytes 13 01 become 0x1301. The list must fill the body
// exactly; supported_versions has a one-byte length prefix, the other callers a two-byte one.
bool read_u16_list(std::span<const uint8_t> body, bool one_byte_length, std::vector<uint16_t>& out) {
  Reader c(body);
  std::span<const uint8_t> list;
  if (one_byte_length ? !c.vec8(list) : !c.vec16(list)) return false;
  if (!c.empty() || list.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < list.size(); i += 2) out.push_back(uint16_t(list[i] << 8 | list[i + 1]));
  return true;
}

bool read_server_name(std::span<const uint8_t> body, ClientHelloInfo& info) {
  Reader c(body);
  std::span<const uint8_t> list;
  if (!c.vec16(list) || !c.empty()) return false;
  Reader l(list);
  while (!l.empty()) {
    uint8_t type = 0;
    std::span<const uint8_t> name;
    if (!l.u8(type) || !l.vec16(name)) return false;
    // Only the first entry of type 0 (host name) is kept; later ones and other types are still
    // parsed, so a malformed one fails the hello.
    if (type == 0 && !info.server_name) info.server_name.emplace(name.begin(), name.end());
  }
  return true;
}

bool read_alpn(std::span<const uint8_t> body, ClientHelloInfo& info) {
  Reader c(body);
  std::span<const uint8_t> list;
  if (!c.vec16(list) || !c.empty()) return false;
  Reader l(list);
  while (!l.empty()) {
    std::span<const uint8_t> name;
    if (!l.vec8(name) || name.empty()) return false;
    info.alpn.emplace_back(name.begin(), name.end());
  }
  return true;
}

bool read_key_shares(std::span<const uint8_t> body, ClientHelloInfo& info) {
  Reader c(body);
  std::span<const uint8_t> list;
  if (!c.vec16(list) || !c.empty()) return false;
  Reader l(list);
  while (!l.empty()) {
    ClientHelloInfo::KeyShare share;
    // The key's length is not compared with what its group requires, and unknown groups are kept
    // too. An empty share list passes, which TLS 1.3 lets a client send to ask for a
    // HelloRetryRequest.
    if (!l.u16(share.group) || !l.vec16(share.key) || share.key.empty()) return false;
    info.key_shares.push_back(share);
  }
  return true;
}

// `offset` is where `body` starts in the message.
bool read_pre_shared_key(std::span<const uint8_t> body, std::size_t offset, ClientHelloInfo& info) {
  Reader c(body);
  std::span<const uint8_t> identities, binders;
  if (!c.vec16(identities)) return false;
  // Taken before the binders are read, so it points at their two-byte length field. Binder hashes
  // cover the message up to exactly here: with `offset` 124 and 40 bytes of identities, it is 124
  // + 2 + 40 = 166.
  info.binders_offset = offset + c.position();
  if (!c.vec16(binders) || !c.empty()) return false;
  Reader i(identities);
  while (!i.empty()) {
    PskIdentity id;
    if (!i.vec16(id.identity) || id.identity.empty() || !i.u32(id.obfuscated_ticket_age)) return false;
    info.psk_identities.push_back(id);
  }
  Reader b(binders);
  while (!b.empty()) {
    std::span<const uint8_t> binder;
    if (!b.vec8(binder) || binder.size() < 32) return false;
    info.psk_binders.push_back(binder);
  }
  // Binders belong to identities by index, so the counts must match.
  return !info.psk_identities.empty() && info.psk_identities.size() == info.psk_binders.size();
}

}  // namespace

Result<ClientHelloInfo> parse_client_hello(std::span<const uint8_t> message) {
  if (message.size() < 4 + 2 + 32 || message[0] != 1) return malformed_hello();
  const std::size_t length = std::size_t(message[1]) << 16 | std::size_t(message[2]) << 8 | message[3];
  // The header length must cover exactly the rest: 00 01 2C means 300, so the message has 304
  // bytes. Truncated input and trailing messages both fail.
  if (length != message.size() - 4) return malformed_hello();
  Reader c(message);
  std::span<const uint8_t> head, random, suites, compression, extensions;
  ClientHelloInfo info;
  if (!c.bytes(kHelloRandomOffset, head) || !c.bytes(32, random) || !c.vec8(info.session_id) || info.session_id.size() > 32 || !c.vec16(suites) ||
      suites.size() % 2 != 0 || !c.vec8(compression) || compression.empty())
    return malformed_hello();
  std::copy(random.begin(), random.end(), info.random.begin());
  for (std::size_t i = 0; i < suites.size(); i += 2) info.cipher_suites.push_back(uint16_t(suites[i] << 8 | suites[i + 1]));
  // A hello may end after the compression methods; it then has no extensions.
  if (c.empty()) return info;
  if (!c.vec16(extensions) || !c.empty()) return malformed_hello();

  // Counted from the start of `message`, header included, so that binders_offset can index the
  // message directly.
  const std::size_t extensions_offset = c.position() - extensions.size();
  Reader e(extensions);
  std::vector<uint16_t> seen;
  while (!e.empty()) {
    uint16_t type = 0;
    std::span<const uint8_t> body;
    if (!e.u16(type) || !e.vec16(body)) return malformed_hello();
    // Unknown types count as well. Without this check a repeated extension would append to the
    // lists of the first.
    if (std::find(seen.begin(), seen.end(), type) != seen.end()) return malformed_hello();
    seen.push_back(type);
    // The reader already stands behind the body, hence the subtraction: with extensions at 104,
    // position 30 and a 10-byte body, the body starts at 124.
    const std::size_t body_offset = extensions_offset + e.position() - body.size();
    bool good = true;
    switch (type) {
      case kExtensionServerName: good = read_server_name(body, info); break;
      case kExtensionSupportedGroups: good = read_u16_list(body, false, info.groups); break;
      case kExtensionSignatureAlgorithms: good = read_u16_list(body, false, info.signature_schemes); break;
      case kExtensionAlpn: good = read_alpn(body, info); break;
      case kExtensionSupportedVersions: good = read_u16_list(body, true, info.supported_versions); break;
      case kExtensionKeyShare: good = read_key_shares(body, info); break;
      // Kept as raw bytes; nothing here checks their contents.
      case kExtensionQuicTransportParameters: info.quic_transport_parameters = body; break;
      case kExtensionEarlyData: info.early_data = true; good = body.empty(); break;
      case kExtensionPskModes: {
        Reader m(body);
        std::span<const uint8_t> modes;
        good = m.vec8(modes) && m.empty();
        info.psk_modes.assign(modes.begin(), modes.end());
        break;
      }
      case kExtensionPreSharedKey:
        // It must be the last extension: the binders are the message's tail.
        good = e.empty() && read_pre_shared_key(body, body_offset, info);
        break;
      // Unknown extensions are skipped, not refused, as TLS requires of a server.
      default: break;
    }
    if (!good) return malformed_hello();
  }
  return info;
}

}  // namespace skarn::proxy::transport::tls13
