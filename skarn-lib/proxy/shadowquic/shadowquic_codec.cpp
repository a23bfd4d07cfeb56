/*
 * Lays out the bytes of UDP association framing, ids high byte first, and hands out context ids. A
 * parsed payload is a view into the caller's buffer, so that buffer must outlive it.
 */
#include "skarn-lib/proxy/shadowquic/shadowquic_codec.h"

#include "skarn-lib/proxy/socks/socks_addr_wire.h"

namespace skarn::proxy::shadowquic {

void append_control_header(const session::SocksAddr& address, uint16_t context_id, std::vector<uint8_t>& out) {
  socks::write_socks_addr(address, out);
  out.push_back(uint8_t(context_id >> 8));
  out.push_back(uint8_t(context_id));
}

std::vector<uint8_t> datagram_frame(uint16_t context_id, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(2 + payload.size());
  out.push_back(uint8_t(context_id >> 8));
  out.push_back(uint8_t(context_id));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<std::pair<uint16_t, std::span<const uint8_t>>> parse_datagram_frame(std::span<const uint8_t> datagram) {
  if (datagram.size() < 2) return std::nullopt;
  return std::make_pair(uint16_t(datagram[0] << 8 | datagram[1]), datagram.subspan(2));
}

std::optional<uint16_t> ContextIds::take() {
  if (used_.size() > 0xffff) return std::nullopt;
  while (used_.count(next_)) ++next_;
  // Unsigned arithmetic takes next_ from 65535 back to 0, so with 0 released and 1 still held, the
  // take after 65535 yields 0.
  const uint16_t id = next_++;
  used_.insert(id);
  return id;
}

}  // namespace skarn::proxy::shadowquic
