#include "packet-tunnel/tun_offload.h"

#include <cstring>
#include <optional>

#include "skarn-netstack/packet/bytes.h"
#include "skarn-netstack/packet/checksum.h"

namespace corvane::tunnel {
namespace {

using skarn::netstack::packet::Checksum;
using skarn::netstack::packet::get16;
using skarn::netstack::packet::get32;
using skarn::netstack::packet::put16;
using skarn::netstack::packet::put32;

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kCwr = 0x80;

// A TCP packet the offload paths handle: IPv4 without options or
// fragmentation, or IPv6 whose next header is TCP, with lengths that agree
// with the buffer.
struct TcpView {
  bool v6 = false;
  std::size_t ip_length = 0;
  std::size_t tcp_length = 0;
  std::size_t payload = 0;
  std::uint32_t sequence = 0;
  std::uint8_t flags = 0;
  std::size_t headers() const { return ip_length + tcp_length; }
};

// `p` holds at least the packet's headers; `length` is the whole packet's.
std::optional<TcpView> plain_tcp(std::span<const std::uint8_t> p, std::size_t length) {
  TcpView v;
  if (p.empty()) return std::nullopt;
  if (p[0] >> 4 == 4) {
    if (p.size() < 20 || (p[0] & 0x0f) != 5 || p[9] != kTcp) return std::nullopt;
    // A packet longer than the length field can say says 0.
    const std::size_t said = get16(&p[2]) == 0 && length > 0xffff ? length : get16(&p[2]);
    if (said != length) return std::nullopt;
    if ((get16(&p[6]) & 0x3fff) != 0) return std::nullopt;  // a fragment
    v.ip_length = 20;
  } else if (p[0] >> 4 == 6) {
    if (p.size() < 40 || p[6] != kTcp || std::size_t(get16(&p[4])) + 40 != length) return std::nullopt;
    v.v6 = true;
    v.ip_length = 40;
  } else {
    return std::nullopt;
  }
  if (p.size() < v.ip_length + 20) return std::nullopt;
  v.tcp_length = std::size_t(p[v.ip_length + 12] >> 4) * 4;
  if (v.tcp_length < 20 || v.headers() > p.size() || length < p.size()) return std::nullopt;
  v.payload = length - v.headers();
  v.sequence = get32(&p[v.ip_length + 4]);
  v.flags = p[v.ip_length + 13];
  return v;
}

std::optional<TcpView> plain_tcp(std::span<const std::uint8_t> p) { return plain_tcp(p, p.size()); }

// The pseudo-header's sum for a TCP part of `tcp_bytes` bytes.
Checksum pseudo_header(const std::uint8_t* ip, bool v6, std::size_t tcp_bytes) {
  Checksum sum;
  if (v6) {
    sum.add(ip + 8, 32);
    std::uint8_t tail[8] = {std::uint8_t(tcp_bytes >> 24), std::uint8_t(tcp_bytes >> 16), std::uint8_t(tcp_bytes >> 8),
                            std::uint8_t(tcp_bytes), 0, 0, 0, kTcp};
    sum.add(tail, sizeof(tail));
  } else {
    sum.add(ip + 12, 8);
    std::uint8_t tail[4] = {0, kTcp, std::uint8_t(tcp_bytes >> 8), std::uint8_t(tcp_bytes)};
    sum.add(tail, sizeof(tail));
  }
  return sum;
}

void set_ipv4_checksum(std::uint8_t* ip) {
  put16(ip + 10, 0);
  Checksum sum;
  sum.add(ip, 20);
  put16(ip + 10, sum.finish());
}

// Sets the IP length field for a packet of `total` bytes.
void set_ip_length(std::uint8_t* ip, bool v6, std::size_t total) {
  if (v6) put16(ip + 4, std::uint16_t(total - 40));
  else put16(ip + 2, std::uint16_t(total));
}

// Whether `b` may follow `a` in one run: the same flow and the same
// headers but for what segmentation rewrites.
bool same_headers(const std::uint8_t* a, const TcpView& va, const std::uint8_t* b, const TcpView& vb) {
  if (va.v6 != vb.v6 || va.tcp_length != vb.tcp_length) return false;
  if (va.v6) {
    if (std::memcmp(a, b, 4) != 0 || std::memcmp(a + 6, b + 6, 34) != 0) return false;
  } else {
    // Version and TOS, flags and fragment offset, TTL, protocol, addresses.
    if (std::memcmp(a, b, 2) != 0 || std::memcmp(a + 6, b + 6, 4) != 0 || std::memcmp(a + 12, b + 12, 8) != 0)
      return false;
  }
  const std::uint8_t* ta = a + va.ip_length;
  const std::uint8_t* tb = b + vb.ip_length;
  // Ports, acknowledgment, data offset, flags but PSH, window, urgent
  // pointer and options (timestamps included) must agree.
  return std::memcmp(ta, tb, 4) == 0 && std::memcmp(ta + 8, tb + 8, 5) == 0 && (ta[13] & ~kPsh) == (tb[13] & ~kPsh) &&
         std::memcmp(ta + 14, tb + 14, 2) == 0 && std::memcmp(ta + 18, tb + 18, va.tcp_length - 18) == 0;
}

// A segment that may be part of a longer run: an ACK carrying data, with
// at most PSH besides.
bool joinable(const TcpView& v) { return v.payload > 0 && (v.flags & ~kPsh) == kAck; }

}  // namespace

bool complete_partial_checksum(std::span<std::uint8_t> packet, const VnetHeader& header) {
  if (!(header.flags & kVnetNeedsChecksum)) return true;
  const std::size_t start = header.csum_start;
  const std::size_t at = start + header.csum_offset;
  if (start >= packet.size() || at + 2 > packet.size()) return false;
  Checksum sum;
  sum.add(packet.data() + start, packet.size() - start);
  put16(packet.data() + at, sum.finish());
  return true;
}

bool split_tcp_packet(std::span<const std::uint8_t> packet, std::size_t segment_payload, std::vector<Packet>& out) {
  auto view = plain_tcp(packet);
  if (!view || segment_payload == 0) return false;
  const std::size_t headers = view->headers();
  const std::uint16_t id = view->v6 ? 0 : get16(&packet[4]);
  std::size_t offset = 0;
  std::size_t index = 0;
  do {
    const std::size_t take = std::min(segment_payload, view->payload - offset);
    const bool last = offset + take == view->payload;
    Packet segment(headers + take);
    std::memcpy(segment.data(), packet.data(), headers);
    std::memcpy(segment.data() + headers, packet.data() + headers + offset, take);
    std::uint8_t* ip = segment.data();
    std::uint8_t* tcp = ip + view->ip_length;
    set_ip_length(ip, view->v6, segment.size());
    if (!view->v6) {
      put16(ip + 4, std::uint16_t(id + index));
      set_ipv4_checksum(ip);
    }
    put32(tcp + 4, view->sequence + std::uint32_t(offset));
    std::uint8_t flags = view->flags;
    if (!last) flags &= std::uint8_t(~(kFin | kPsh));
    if (index > 0) flags &= std::uint8_t(~kCwr);
    tcp[13] = flags;
    put16(tcp + kTcpChecksumOffset, 0);
    Checksum sum = pseudo_header(ip, view->v6, segment.size() - view->ip_length);
    sum.add(tcp, segment.size() - view->ip_length);
    put16(tcp + kTcpChecksumOffset, sum.finish());
    out.push_back(std::move(segment));
    offset += take;
    ++index;
  } while (offset < view->payload);
  return true;
}

std::vector<CoalescedRun> coalesce_tcp_segments(std::span<const Packet> packets) {
  std::vector<CoalescedRun> runs;
  std::size_t i = 0;
  while (i < packets.size()) {
    CoalescedRun run;
    run.first = i;
    auto first = plain_tcp(packets[i]);
    if (!first || !joinable(*first)) {
      runs.push_back(run);
      ++i;
      continue;
    }
    const std::uint8_t* head = packets[i].data();
    const std::size_t segment = first->payload;
    std::size_t total = packets[i].size();
    std::uint32_t next = first->sequence + std::uint32_t(segment);
    // The engine's stack pushes every segment it sends. PSH asks the
    // receiver not to sit on the data, which a run delivers as promptly as
    // its segments, so a run may hold pushed segments and the kernel puts
    // the flag on its last segment, as it does for a socket's own sends.
    bool push = (first->flags & kPsh) != 0;
    std::size_t j = i + 1;
    while (j < packets.size()) {
      auto view = plain_tcp(packets[j]);
      if (!view || !joinable(*view) || view->sequence != next || view->payload > segment ||
          total + view->payload > kMaxOffloadedPacket || !same_headers(head, *first, packets[j].data(), *view))
        break;
      total += view->payload;
      next += std::uint32_t(view->payload);
      push |= (view->flags & kPsh) != 0;
      ++j;
      // Only the last segment of a run may be short.
      if (view->payload < segment) break;
    }
    run.count = j - i;
    if (run.count > 1) {
      run.header_length = first->headers();
      run.payload_offset = first->headers();
      std::memcpy(run.headers.data(), head, run.header_length);
      std::uint8_t* ip = run.headers.data();
      std::uint8_t* tcp = ip + first->ip_length;
      set_ip_length(ip, first->v6, total);
      if (!first->v6) set_ipv4_checksum(ip);
      if (push) tcp[13] |= kPsh;  // segmentation keeps it for the last segment only
      // The field holds the pseudo-header's sum: the kernel completes each
      // segment's checksum from it.
      put16(tcp + kTcpChecksumOffset,
              std::uint16_t(~pseudo_header(ip, first->v6, total - first->ip_length).finish()));
      run.header.flags = kVnetNeedsChecksum;
      run.header.gso_type = first->v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4;
      run.header.hdr_len = std::uint16_t(run.header_length);
      run.header.gso_size = std::uint16_t(segment);
      run.header.csum_start = std::uint16_t(first->ip_length);
      run.header.csum_offset = kTcpChecksumOffset;
    }
    runs.push_back(run);
    i = j;
  }
  return runs;
}

Packet assemble_run(const CoalescedRun& run, std::span<const Packet> packets) {
  if (run.count == 1) return packets[run.first];
  Packet out(run.headers.begin(), run.headers.begin() + std::ptrdiff_t(run.header_length));
  for (std::size_t k = run.first; k < run.first + run.count; ++k)
    out.insert(out.end(), packets[k].begin() + std::ptrdiff_t(run.payload_offset), packets[k].end());
  return out;
}

std::optional<VnetHeader> offloaded_packet_header(std::span<const std::uint8_t> packet, std::size_t segment_payload) {
  return offloaded_packet_header(packet, packet.size(), segment_payload);
}

std::optional<VnetHeader> offloaded_packet_header(std::span<const std::uint8_t> headers, std::size_t length,
                                                  std::size_t segment_payload) {
  auto view = plain_tcp(headers, length);
  if (!view || segment_payload == 0) return std::nullopt;
  VnetHeader h{};
  h.flags = kVnetNeedsChecksum;
  h.csum_start = std::uint16_t(view->ip_length);
  h.csum_offset = kTcpChecksumOffset;
  if (view->payload > segment_payload) {
    h.gso_type = view->v6 ? kVnetGsoTcpV6 : kVnetGsoTcpV4;
    // CWR belongs on the first segment only, which the kernel sees to when
    // told the run carries ECN.
    if (view->flags & kCwr) h.gso_type |= kVnetGsoEcn;
    h.gso_size = std::uint16_t(segment_payload);
    h.hdr_len = std::uint16_t(view->headers());
  }
  return h;
}

}  // namespace corvane::tunnel
