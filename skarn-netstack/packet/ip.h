#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "skarn-lib/common/result.h"
#include "skarn-netstack/packet/address.h"
#include "skarn-netstack/packet/checksum.h"

namespace skarn::netstack::packet {

namespace ip_protocol {
inline constexpr uint8_t kIcmp = 1;
inline constexpr uint8_t kTcp = 6;
inline constexpr uint8_t kUdp = 17;
inline constexpr uint8_t kIcmpv6 = 58;
}  // namespace ip_protocol

// The protocol's usual name ("TCP", "IGMP" ...), empty when it has none here.
std::string_view ip_protocol_name(uint8_t protocol);

inline constexpr size_t kIpv4HeaderLen = 20;
inline constexpr size_t kIpv6HeaderLen = 40;

// A checked view of one IP packet. IPv4 options are skipped, IPv6 extension
// headers are not followed: `protocol` is the next-header byte.
struct IpPacketView {
  uint8_t version = 0;
  IpAddr src;
  IpAddr dst;
  uint8_t protocol = 0;
  uint8_t ttl = 0;
  size_t header_len = 0;
  bool fragment = false;  // IPv4 more-fragments set or a non-zero offset
  std::span<const uint8_t> header;
  std::span<const uint8_t> payload;
};

// The length checks every inbound packet passes: version 4 with consistent
// header and total lengths, or version 6 with 40 bytes plus its payload
// length present. Trailing bytes beyond the stated length are ignored.
Result<IpPacketView> check_ip_packet(std::span<const uint8_t> packet);

// True when an IPv4 header's checksum is correct (IPv6 has none).
bool ipv4_header_checksum_ok(const IpPacketView& view);

// Sum of the TCP/UDP pseudo-header for the given addresses.
void add_pseudo_header(Checksum& sum, const IpAddr& src, const IpAddr& dst, uint8_t protocol,
                       uint32_t length);

struct IpHeaderFields {
  IpAddr src;
  IpAddr dst;
  uint8_t protocol = 0;
  uint8_t ttl = 64;
  uint16_t identification = 0;
  bool dont_fragment = true;
};

// Writes an IPv4 (20 bytes, checksummed) or IPv6 (40 bytes) header for a
// payload of `payload_len` bytes; returns the header length.
size_t write_ip_header(uint8_t* out, const IpHeaderFields& fields, size_t payload_len);
inline size_t ip_header_len(bool v6) { return v6 ? kIpv6HeaderLen : kIpv4HeaderLen; }

}  // namespace skarn::netstack::packet
