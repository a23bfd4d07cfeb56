#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/session/socks_addr.h"

// The Trojan wire forms: the one request a client sends, and the UDP packet
// framing of an associate connection (both directions).
namespace skarn::proxy::trojan {

inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kCmdUdpAssociate = 0x03;

// The 56 lower-case hex characters of SHA-224 over the password's bytes.
std::string password_digest(std::string_view password);

// digest, CRLF, command, destination (SOCKS address form), CRLF.
std::vector<std::uint8_t> encode_request(const std::string& digest, std::uint8_t command,
                                         const session::SocksAddr& destination);

// address (SOCKS form), payload length (u16 big-endian), CRLF, payload.
// Appends to `out`.
void encode_udp_packet(std::span<const std::uint8_t> payload, const session::SocksAddr& addr,
                       std::vector<std::uint8_t>& out);

struct DecodedUdpPacket {
  session::SocksAddr addr;  // the packet's source, as the server wrote it
  std::span<const std::uint8_t> payload;
  std::size_t consumed = 0;  // bytes of the input the packet took
};

// Decodes the packet at the front of `bytes`: none while it is incomplete.
// Errors: "invalid socks addr type: <type>", "invalid domain" (a name that
// is not UTF-8), "invalid trojan data" (no CRLF after the length).
Result<std::optional<DecodedUdpPacket>> decode_udp_packet(std::span<const std::uint8_t> bytes);

}  // namespace skarn::proxy::trojan
