#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/session/socks_addr.h"

// SOCKS5 UDP datagrams: RSV(2) FRAG(1) address payload. Fragments are not
// supported either way.
namespace skarn::proxy::socks {

struct Socks5UdpItem {
  session::SocksAddr addr;
  std::vector<std::uint8_t> payload;
};

class Socks5UdpCodec {
 public:
  // The size a received packet is read into.
  static constexpr std::size_t kReceiveBuffer = 65536;

  // Appends one datagram (reserving its exact size first).
  static void encode(std::span<const std::uint8_t> payload, const session::SocksAddr& addr,
                     std::vector<std::uint8_t>& out);
  // One received packet: none for fewer than 3 bytes, else an item or
  // "unsupported FRAG", "invalid buf", "invalid domain", "invalid address type".
  static Result<std::optional<Socks5UdpItem>> decode(std::span<const std::uint8_t> packet);
  // What the framing makes of one packet: an empty packet is nothing, a short
  // non-empty one "bytes remaining on stream".
  static Result<std::optional<Socks5UdpItem>> decode_packet(std::span<const std::uint8_t> packet);
};

}  // namespace skarn::proxy::socks
