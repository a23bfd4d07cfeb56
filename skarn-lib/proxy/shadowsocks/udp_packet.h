#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/shadowsocks/cipher.h"
#include "skarn-lib/session/socks_addr.h"

// One Shadowsocks UDP packet, either direction: a fresh salt (or IV), then
// the SOCKS-form address and the payload, sealed as one AEAD message with a
// zero nonce (or RC4-encrypted for the stream cipher). The address is the
// destination from the client and the source from the server.
namespace skarn::proxy::shadowsocks {

// Appends the packet to `out`.
void encode_udp_packet(const CipherSpec& spec, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
                       const session::SocksAddr& addr, std::span<const std::uint8_t> payload,
                       std::vector<std::uint8_t>& out);

struct UdpPacket {
  session::SocksAddr addr;
  std::vector<std::uint8_t> payload;
};

// Errors: "packet too short", "invalid tag" (wrong key or altered bytes),
// and the address parser's errors.
Result<UdpPacket> decode_udp_packet(const CipherSpec& spec, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> packet);

}  // namespace skarn::proxy::shadowsocks
