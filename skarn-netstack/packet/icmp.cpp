/*
 * Answers IPv4 and IPv6 echo requests. The request is vetted in full before the output is touched;
 * then a new IP header is written and the message copied behind it, changed only in its type and
 * checksum.
 */
#include "skarn-netstack/packet/icmp.h"

#include <cstring>

#include "skarn-netstack/packet/bytes.h"

namespace skarn::netstack::packet {

namespace {
constexpr uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;
}  // namespace

bool build_echo_reply(const IpPacketView& view, std::vector<uint8_t>& out) {
  const bool v6 = view.version == 6;
  if (view.protocol != (v6 ? ip_protocol::kIcmpv6 : ip_protocol::kIcmp)) return false;
  auto msg = view.payload;
  if (msg.size() < 8 || view.fragment) return false;
  if (msg[0] != (v6 ? kEchoRequest6 : kEchoRequest4) || msg[1] != 0) return false;
  Checksum check;
  if (v6) add_pseudo_header(check, view.src, view.dst, ip_protocol::kIcmpv6, uint32_t(msg.size()));
  check.add(msg);
  // A message summed with its correct checksum in place gives 0.
  if (check.finish() != 0) return false;

  size_t hl = ip_header_len(v6);
  out.resize(hl + msg.size());
  IpHeaderFields f;
  f.src = view.dst;
  f.dst = view.src;
  f.protocol = view.protocol;
  f.ttl = 64;
  f.dont_fragment = false;
  write_ip_header(out.data(), f, msg.size());
  uint8_t* m = out.data() + hl;
  std::memcpy(m, msg.data(), msg.size());
  m[0] = v6 ? kEchoReply6 : kEchoReply4;
  // The field must be zero while the sum runs, or the request's old checksum would be counted into
  // the new one.
  m[2] = m[3] = 0;
  Checksum sum;
  if (v6) add_pseudo_header(sum, f.src, f.dst, ip_protocol::kIcmpv6, uint32_t(msg.size()));
  sum.add(m, msg.size());
  put16(m + 2, sum.finish());
  return true;
}

}  // namespace skarn::netstack::packet
