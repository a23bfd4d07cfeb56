/*
 * Frames and unframes SOCKS5 UDP datagrams without keeping state, leaving the address part to the
 * shared wire functions. decode reverses encode, and decode_packet wraps decode for callers that
 * need a short, non-empty packet to be an error.
 */
#include "skarn-lib/proxy/socks/socks5_udp_codec.h"

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"

namespace skarn::proxy::socks {

void Socks5UdpCodec::encode(std::span<const std::uint8_t> payload, const session::SocksAddr& addr,
                            std::vector<std::uint8_t>& out) {
  out.reserve(out.size() + wire_size(addr) + payload.size() + 3);
  out.insert(out.end(), {0x00, 0x00, 0x00});
  write_socks_addr(addr, out);
  out.insert(out.end(), payload.begin(), payload.end());
}

Result<std::optional<Socks5UdpItem>> Socks5UdpCodec::decode(std::span<const std::uint8_t> packet) {
  if (packet.size() < 3) return std::optional<Socks5UdpItem>{};
  // The fragment byte; a nonzero value marks a piece of a larger datagram, and nothing here
  // reassembles those.
  if (packet[2] != 0) return io_error(IoKind::Other, "unsupported FRAG");
  auto parsed = parse_socks_addr(packet.subspan(3));
  if (!parsed.ok()) return std::move(parsed).error();
  auto [addr, used] = std::move(parsed).value();
  // used runs from the type byte through the port, so an IPv4 payload starts at 3 + 7 = 10.
  auto payload = packet.subspan(3 + used);
  return std::optional<Socks5UdpItem>(
      Socks5UdpItem{std::move(addr), std::vector<std::uint8_t>(payload.begin(), payload.end())});
}

Result<std::optional<Socks5UdpItem>> Socks5UdpCodec::decode_packet(std::span<const std::uint8_t> packet) {
  auto item = decode(packet);
  if (item.ok() && !item->has_value() && !packet.empty())
    return io_error(IoKind::Other, "bytes remaining on stream");
  return item;
}

}  // namespace skarn::proxy::socks
