#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-netstack/packet/address.h"

namespace skarn::netstack::packet {

struct UdpDatagramView {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  std::span<const uint8_t> data;  // up to the length field
};

inline constexpr size_t kUdpHeaderLen = 8;
// Hop limit of every UDP packet the stack emits, in both families.
inline constexpr uint8_t kUdpHopLimit = 20;

// At least 8 bytes, a length field of at least 8 and not beyond the
// payload. The checksum is not looked at.
Result<UdpDatagramView> parse_udp(std::span<const uint8_t> ip_payload);

// Writes one whole IP packet (IPv4 with DF, ID 0, TTL 20 by default, or
// IPv6 with that hop limit) carrying `data` from `src` to `dst`, UDP
// checksum computed, into `out`. The two must be of one family.
void build_udp_packet(const SocketAddr& src, const SocketAddr& dst, std::span<const uint8_t> data,
                      std::vector<uint8_t>& out, uint8_t hop_limit = kUdpHopLimit);

}  // namespace skarn::netstack::packet
