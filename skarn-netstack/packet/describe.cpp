/*
 * Renders one packet as a single line of text, working from the outside in. The IP packet is
 * checked first, then its payload goes to the TCP or UDP parser, or is read directly for ICMP. A
 * failed parse ends the line with the parser's error in parentheses, so malformed input still
 * yields text.
 */
#include "skarn-netstack/packet/describe.h"

#include <fmt/format.h>

#include "skarn-netstack/packet/ip.h"
#include "skarn-netstack/packet/tcp.h"
#include "skarn-netstack/packet/udp.h"

namespace skarn::netstack::packet {

std::string describe_packet(std::span<const uint8_t> packet) {
  auto ip = check_ip_packet(packet);
  if (!ip) return fmt::format("({})", ip.error().display());
  std::string out = fmt::format("IPv{} src={} dst={} proto={} ttl={} len={}", ip->version,
                                ip->src.to_string(), ip->dst.to_string(), ip->protocol, ip->ttl,
                                ip->header_len + ip->payload.size());
  if (ip->protocol == ip_protocol::kTcp) {
    // The checksum is not verified, so a segment with a wrong or partial one is still shown by its
    // fields.
    auto t = parse_tcp(ip->payload, ip->src, ip->dst, false);
    if (!t) return out + fmt::format(" TCP ({})", t.error().display());
    std::string flags;
    if (t->has(tcp_flag::kSyn)) flags += " syn";
    if (t->has(tcp_flag::kAck)) flags += " ack";
    if (t->has(tcp_flag::kFin)) flags += " fin";
    if (t->has(tcp_flag::kRst)) flags += " rst";
    if (t->has(tcp_flag::kPsh)) flags += " psh";
    out += fmt::format(" TCP src={} dst={}{} seq={} ack={} win={} len={}", t->src_port,
                       t->dst_port, flags, t->seq, t->ack, t->window, t->payload.size());
    // Tests that the option is present, not its value: a window scale of 0 still prints ws=0.
    if (t->mss) out += fmt::format(" mss={}", *t->mss);
    if (t->window_scale) out += fmt::format(" ws={}", *t->window_scale);
    if (t->sack_count) out += fmt::format(" sack={}", t->sack_count);
  } else if (ip->protocol == ip_protocol::kUdp) {
    auto u = parse_udp(ip->payload);
    if (!u) return out + fmt::format(" UDP ({})", u.error().display());
    out += fmt::format(" UDP src={} dst={} len={}", u->src_port, u->dst_port, u->data.size());
  } else if (ip->protocol == ip_protocol::kIcmp || ip->protocol == ip_protocol::kIcmpv6) {
    // A payload too short for type and code leaves the line with its IP part alone.
    if (ip->payload.size() >= 2) {
      out += fmt::format(" ICMP type={} code={}", ip->payload[0], ip->payload[1]);
    }
  }
  return out;
}

}  // namespace skarn::netstack::packet
