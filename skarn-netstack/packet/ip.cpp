/*
 * Checks and splits raw IP packets and writes the headers of outgoing ones. check_ip_packet bounds
 * header and payload by the packet's own length fields and returns spans into the caller's bytes,
 * so that buffer must outlive the view. An IPv4 header is summed on its own, while
 * add_pseudo_header only starts a transport checksum, to which the caller adds the segment.
 */
#include "skarn-netstack/packet/ip.h"

#include <cstring>

#include "skarn-netstack/packet/bytes.h"

namespace skarn::netstack::packet {

std::string_view ip_protocol_name(uint8_t protocol) {
  switch (protocol) {
    case 0: return "HOPOPT";
    case 1: return "ICMP";
    case 2: return "IGMP";
    case 6: return "TCP";
    case 17: return "UDP";
    case 41: return "IPv6";
    case 43: return "IPv6-Route";
    case 44: return "IPv6-Frag";
    case 47: return "GRE";
    case 50: return "ESP";
    case 51: return "AH";
    case 58: return "ICMPv6";
    case 59: return "IPv6-NoNxt";
    case 60: return "IPv6-Opts";
    case 132: return "SCTP";
    default: return {};
  }
}

Result<IpPacketView> check_ip_packet(std::span<const uint8_t> packet) {
  if (packet.empty()) return SkarnError::other("empty packet");
  IpPacketView v;
  v.version = packet[0] >> 4;
  const uint8_t* p = packet.data();
  if (v.version == 4) {
    if (packet.size() < kIpv4HeaderLen) return SkarnError::other("truncated IPv4 packet");
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24, with 4 bytes
    // of options.
    size_t ihl = size_t(p[0] & 0x0f) * 4;
    size_t total = get16(p + 2);
    if (ihl < kIpv4HeaderLen) return SkarnError::other("malformed IPv4 header length");
    // With the next check this ensures ihl <= total <= packet.size(), so total - ihl cannot wrap
    // and both subspans stay in bounds.
    if (total < ihl) return SkarnError::other("malformed IPv4 total length");
    if (total > packet.size()) return SkarnError::other("truncated IPv4 packet");
    v.header_len = ihl;
    v.protocol = p[9];
    v.ttl = p[8];
    uint16_t frag = get16(p + 6);
    // A first fragment has only the flag set and a last one only the offset, so both are tested.
    v.fragment = (frag & 0x2000) != 0 || (frag & 0x1fff) != 0;
    v.src = IpAddr::from_v4_bytes(p + 12);
    v.dst = IpAddr::from_v4_bytes(p + 16);
    v.header = packet.subspan(0, ihl);
    v.payload = packet.subspan(ihl, total - ihl);
    return v;
  }
  if (v.version == 6) {
    if (packet.size() < kIpv6HeaderLen) return SkarnError::other("truncated IPv6 packet");
    size_t plen = get16(p + 4);
    if (kIpv6HeaderLen + plen > packet.size()) return SkarnError::other("truncated IPv6 packet");
    v.header_len = kIpv6HeaderLen;
    v.protocol = p[6];
    v.ttl = p[7];
    v.src = IpAddr::from_v6_bytes(p + 8);
    v.dst = IpAddr::from_v6_bytes(p + 24);
    v.header = packet.subspan(0, kIpv6HeaderLen);
    v.payload = packet.subspan(kIpv6HeaderLen, plen);
    return v;
  }
  return SkarnError::other("unknown IP version");
}

bool ipv4_header_checksum_ok(const IpPacketView& view) {
  return view.version != 4 || internet_checksum(view.header) == 0;
}

void add_pseudo_header(Checksum& sum, const IpAddr& src, const IpAddr& dst, uint8_t protocol,
                       uint32_t length) {
  sum.add(src.data(), src.size());
  sum.add(dst.data(), dst.size());
  uint8_t tail[8];
  // The family comes from src alone, so dst must be of the same one. Each chunk added here has an
  // even length, which lets the segment follow.
  if (src.v6) {
    put32(tail, length);
    tail[4] = tail[5] = tail[6] = 0;
    tail[7] = protocol;
    sum.add(tail, 8);
  } else {
    // The length as 32 bits, as the kernel sums it: the same as 16 for any
    // packet its length field can say, and right for a longer offloaded
    // one that the kernel cuts.
    tail[0] = 0;
    tail[1] = protocol;
    // A length of 1480 adds the words 0 and 0x05c8; 256 KiB (0x40000) adds 4 and 0.
    put32(tail + 2, length);
    sum.add(tail, 6);
  }
}

size_t write_ip_header(uint8_t* out, const IpHeaderFields& f, size_t payload_len) {
  if (!f.src.v6) {
    out[0] = 0x45;
    out[1] = 0;
    // A longer packet (a large offloaded one) says 0, as the kernel's own
    // do: its length is the buffer's.
    const size_t total = kIpv4HeaderLen + payload_len;
    put16(out + 2, total > 0xffff ? 0 : uint16_t(total));
    put16(out + 4, f.identification);
    put16(out + 6, f.dont_fragment ? 0x4000 : 0);
    out[8] = f.ttl;
    out[9] = f.protocol;
    out[10] = out[11] = 0;
    std::memcpy(out + 12, f.src.data(), 4);
    std::memcpy(out + 16, f.dst.data(), 4);
    // Comes last because the sum covers the finished header, with its own field still zero.
    put16(out + 10, internet_checksum({out, kIpv4HeaderLen}));
    return kIpv4HeaderLen;
  }
  out[0] = 0x60;
  out[1] = out[2] = out[3] = 0;
  put16(out + 4, uint16_t(payload_len));
  out[6] = f.protocol;
  out[7] = f.ttl;
  std::memcpy(out + 8, f.src.data(), 16);
  std::memcpy(out + 24, f.dst.data(), 16);
  return kIpv6HeaderLen;
}

}  // namespace skarn::netstack::packet
