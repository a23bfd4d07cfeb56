/*
 * Builds and parses Trojan's byte forms without doing any I/O. The encoders write into byte
 * vectors, and the decoder looks at the front of a buffer that may hold part of a packet or
 * several, telling "not yet complete" apart from "malformed".
 */
#include "skarn-lib/proxy/trojan/trojan_codec.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/utils/hex.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"

namespace skarn::proxy::trojan {

std::string password_digest(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr);
  // SHA-224 sets len to 28, which gives 56 hex characters.
  return utils::encode_hex(std::span<const uint8_t>(digest, len));
}

std::vector<std::uint8_t> encode_request(const std::string& digest, std::uint8_t command,
                                         const session::SocksAddr& destination) {
  std::vector<std::uint8_t> out;
  out.reserve(digest.size() + 5 + socks::wire_size(destination));
  out.insert(out.end(), digest.begin(), digest.end());
  out.push_back('\r');
  out.push_back('\n');
  out.push_back(command);
  socks::write_socks_addr(destination, out);
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

void encode_udp_packet(std::span<const std::uint8_t> payload, const session::SocksAddr& addr,
                       std::vector<std::uint8_t>& out) {
  socks::write_socks_addr(addr, out);
  // High byte first: a 300-byte payload gives 0x01 0x2C.
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(payload.size()));
  out.push_back('\r');
  out.push_back('\n');
  out.insert(out.end(), payload.begin(), payload.end());
}

Result<std::optional<DecodedUdpPacket>> decode_udp_packet(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::optional<DecodedUdpPacket>();
  std::size_t addr_len = 0;
  // The address length is worked out first, so that parse_socks_addr gets exactly one whole
  // address.
  switch (bytes[0]) {
    case socks::kAtypIpv4: addr_len = 7; break;
    case socks::kAtypIpv6: addr_len = 19; break;
    case socks::kAtypDomain:
      if (bytes.size() < 2) return std::optional<DecodedUdpPacket>();
      // Type, name length and a two-byte port make 4, plus the name: "dns.test" takes 12 bytes.
      addr_len = 4 + bytes[1];
      break;
    default:
      return io_error(IoKind::Other, fmt::format("invalid socks addr type: {}", bytes[0]));
  }
  // The extra 4 bytes are the payload length and the CRLF.
  if (bytes.size() < addr_len + 4) return std::optional<DecodedUdpPacket>();
  SKARN_TRY(auto parsed, socks::parse_socks_addr(bytes.first(addr_len)));
  const std::size_t length = (std::size_t(bytes[addr_len]) << 8) | bytes[addr_len + 1];
  // Checked before waiting for the payload, so a bad packet fails at once.
  if (bytes[addr_len + 2] != '\r' || bytes[addr_len + 3] != '\n') return io_error(IoKind::Other, "invalid trojan data");
  const std::size_t total = addr_len + 4 + length;
  if (bytes.size() < total) return std::optional<DecodedUdpPacket>();
  // The payload is a view into `bytes`: use it before that buffer changes.
  return std::optional<DecodedUdpPacket>(
      DecodedUdpPacket{std::move(parsed.first), bytes.subspan(addr_len + 4, length), total});
}

}  // namespace skarn::proxy::trojan
