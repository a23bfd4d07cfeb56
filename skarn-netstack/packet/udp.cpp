/*
 * Reads a UDP datagram as a view that borrows the payload's bytes, and in the other direction
 * builds a whole IP packet around the data, with the checksum filled in last.
 */
#include "skarn-netstack/packet/udp.h"

#include <cstring>

#include "skarn-netstack/packet/bytes.h"
#include "skarn-netstack/packet/ip.h"

namespace skarn::netstack::packet {

Result<UdpDatagramView> parse_udp(std::span<const uint8_t> payload) {
  if (payload.size() < kUdpHeaderLen) return SkarnError::other("truncated UDP header");
  size_t len = get16(payload.data() + 4);
  if (len < kUdpHeaderLen) return SkarnError::other("malformed UDP length");
  if (len > payload.size()) return SkarnError::other("truncated UDP datagram");
  UdpDatagramView v;
  v.src_port = get16(payload.data());
  v.dst_port = get16(payload.data() + 2);
  // Bytes past the length field are cut off here, not refused: a 20-byte payload whose field says
  // 12 yields 4 bytes of data.
  v.data = payload.subspan(kUdpHeaderLen, len - kUdpHeaderLen);
  return v;
}

void build_udp_packet(const SocketAddr& src, const SocketAddr& dst, std::span<const uint8_t> data,
                      std::vector<uint8_t>& out, uint8_t hop_limit) {
  size_t ip_len = ip_header_len(src.ip.v6);
  size_t udp_len = kUdpHeaderLen + data.size();
  out.resize(ip_len + udp_len);
  uint8_t* p = out.data();
  IpHeaderFields f;
  f.src = src.ip;
  f.dst = dst.ip;
  f.protocol = ip_protocol::kUdp;
  f.ttl = hop_limit;
  f.identification = 0;
  f.dont_fragment = true;
  write_ip_header(p, f, udp_len);
  uint8_t* u = p + ip_len;
  put16(u, src.port);
  put16(u + 2, dst.port);
  put16(u + 4, uint16_t(udp_len));
  // The sum below covers this field too, so it must be zero first; a reused `out` can still hold
  // old bytes after resize().
  put16(u + 6, 0);
  if (!data.empty()) std::memcpy(u + kUdpHeaderLen, data.data(), data.size());
  Checksum sum;
  add_pseudo_header(sum, src.ip, dst.ip, ip_protocol::kUdp, uint32_t(udp_len));
  sum.add(u, udp_len);
  uint16_t c = sum.finish();
  put16(u + 6, c == 0 ? 0xffff : c);  // zero means "no checksum" on the wire
}

}  // namespace skarn::netstack::packet
