#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "skarn-lib/common/result.h"
#include "skarn-netstack/packet/address.h"

namespace skarn::netstack::packet {

namespace tcp_flag {
inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kPsh = 0x08;
inline constexpr uint8_t kAck = 0x10;
}  // namespace tcp_flag

struct SackBlock {
  uint32_t left = 0;
  uint32_t right = 0;
};

// A TCP segment: fixed header fields and the options this stack uses.
// On parse `payload` points into the packet (no copy).
struct TcpSegment {
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;  // as on the wire, unscaled
  std::optional<uint16_t> mss;
  std::optional<uint8_t> window_scale;
  bool sack_permitted = false;
  std::optional<std::pair<uint32_t, uint32_t>> timestamp;  // TSval, TSecr
  uint8_t sack_count = 0;
  std::array<SackBlock, 4> sack{};
  std::span<const uint8_t> payload;
  // When sent from a ring buffer that wraps: the rest of the payload.
  std::span<const uint8_t> payload_tail;

  bool has(uint8_t flag) const { return (flags & flag) != 0; }
  // Sequence space taken: payload plus one each for SYN and FIN.
  uint32_t seq_len() const {
    return uint32_t(payload.size() + payload_tail.size()) + has(tcp_flag::kSyn) + has(tcp_flag::kFin);
  }
};

inline constexpr size_t kTcpHeaderLen = 20;

// Parses the TCP header in an IP payload. With `verify` the checksum over
// the pseudo-header is checked too.
Result<TcpSegment> parse_tcp(std::span<const uint8_t> ip_payload, const IpAddr& src,
                             const IpAddr& dst, bool verify);

// Length of the header `seg` produces (20 plus padded options).
size_t tcp_header_len(const TcpSegment& seg);

// Writes header and payload of `seg` at `out` (room for tcp_header_len +
// payload) with its checksum; returns the bytes written.
// With `partial_checksum` the checksum field holds only the pseudo-header's
// folded sum, for a link that completes it (checksum offload).
size_t write_tcp(uint8_t* out, const TcpSegment& seg, const IpAddr& src, const IpAddr& dst,
                 bool partial_checksum = false);
// Writes only the header of `seg` at `out`, its checksum field holding the
// pseudo-header's folded sum over the header and payload's length, for a
// link that completes it and takes the payload from where it lies; returns
// the header's length.
size_t write_tcp_header_partial(uint8_t* out, const TcpSegment& seg, const IpAddr& src, const IpAddr& dst);

}  // namespace skarn::netstack::packet
