/*
 * Joins a packet device to TCP sockets, UDP endpoints and ICMP echo. A poll first refreshes the
 * socket index, then drains the device through ingress, which validates each packet and hands it
 * to its receiver, and last lets sockets and UDP endpoints send. TCP output from either phase
 * passes through an Emitter, which turns a segment into an IP packet. What finds the device full
 * waits in its socket or endpoint for a later poll, while echo replies and resets are simply not
 * sent. Callers use poll_delay to learn how long they may sleep.
 */
#include "skarn-netstack/tcp/interface.h"

#include <array>
#include <cstring>

#include "skarn-netstack/packet/icmp.h"
#include "skarn-netstack/packet/ip.h"
#include "skarn-netstack/packet/tcp.h"
#include "skarn-netstack/packet/udp.h"

namespace skarn::netstack::tcp {

using namespace packet;

class Interface::Emitter final : public SegmentSink {
  // An IPv6 header and a TCP header with the most options.
  static constexpr size_t kMaxHeaders = 40 + 60;

 public:
  Emitter(Interface& iface, Device& dev) : iface_(iface), dev_(dev) {}
  bool can_emit() override { return dev_.can_transmit(); }
  size_t offload_limit() const override { return iface_.config_.segmentation_offload; }
  // Returns false only when the device is full; the socket then keeps its pending ACK state, so
  // the acknowledgement is tried again later.
  bool emit(const SocketAddr& local, const SocketAddr& remote, const TcpSegment& seg) override {
    if (!dev_.can_transmit()) return false;
    // The payload comes as two runs because the sender's memory may hold it in two pieces; both
    // count towards the length.
    size_t tcp_len = tcp_header_len(seg) + seg.payload.size() + seg.payload_tail.size();
    size_t ip_len = ip_header_len(local.ip.v6);
    IpHeaderFields f;
    f.src = local.ip;
    f.dst = remote.ip;
    f.protocol = ip_protocol::kTcp;
    f.ttl = iface_.config_.hop_limit;
    f.dont_fragment = true;
    if (!seg.payload.empty() && iface_.config_.segmentation_offload != 0) {
      // The link completes the checksum: only the headers are written here
      // and the payload goes from the socket's buffer straight to the device.
      std::array<uint8_t, kMaxHeaders> headers;
      write_ip_header(headers.data(), f, tcp_len);
      size_t length = ip_len + write_tcp_header_partial(headers.data() + ip_len, seg, local.ip, remote.ip);
      // A refusal here is not an error: the same segment is then built in a device buffer below.
      if (dev_.transmit_now({headers.data(), length}, seg.payload, seg.payload_tail)) {
        ++iface_.stats_.tx_packets;
        return true;
      }
    }
    Packet p = dev_.buffer(ip_len + tcp_len);
    write_ip_header(p.data(), f, tcp_len);
    write_tcp(p.data() + ip_len, seg, local.ip, remote.ip, iface_.config_.segmentation_offload != 0);
    dev_.transmit(std::move(p));
    ++iface_.stats_.tx_packets;
    return true;
  }

 private:
  Interface& iface_;
  Device& dev_;
};

// The generator reads config_, not the moved-from parameter, so config_ must stay declared before
// rng_. Equal seeds give equal sequences.
Interface::Interface(InterfaceConfig config)
    : config_(std::move(config)), rng_(config_.random_seed) {}

bool Interface::accepts(const IpAddr& dst) const {
  if (config_.any_destination) return true;
  for (const auto& a : config_.addresses) {
    if (a.address == dst) return true;
  }
  return false;
}

void Interface::ingress(Micros now, Packet& pkt, Device& device, SocketSet& sockets,
                        UdpSet* udp) {
  auto ip = check_ip_packet(pkt);
  // The null test must come first, since the later tests dereference ip. Fragments are dropped,
  // not reassembled.
  if (!ip || ip->fragment || !ipv4_header_checksum_ok(*ip) || !accepts(ip->dst)) {
    ++stats_.dropped;
    return;
  }
  if (ip->protocol == ip_protocol::kIcmp || ip->protocol == ip_protocol::kIcmpv6) {
    if (!device.can_transmit()) return;
    Packet reply = device.buffer(0);
    if (build_echo_reply(*ip, reply)) {
      device.transmit(std::move(reply));
      ++stats_.echo_replies;
      ++stats_.tx_packets;
    }
    return;
  }
  // Without a UdpSet, UDP falls through to the protocol test below and counts as dropped.
  if (ip->protocol == ip_protocol::kUdp && udp) {
    auto d = parse_udp(ip->payload);
    UdpEndpoint* e = d ? udp->find({ip->dst, d->dst_port}) : nullptr;
    if (!e) {
      ++stats_.dropped;
      return;
    }
    e->deliver(d->data, {ip->src, d->src_port});
    return;
  }
  if (ip->protocol != ip_protocol::kTcp) {
    ++stats_.dropped;
    return;
  }
  auto seg = parse_tcp(ip->payload, ip->src, ip->dst, config_.verify_tcp_checksum);
  if (!seg) {
    ++stats_.dropped;
    return;
  }
  SocketAddr src{ip->src, seg->src_port};
  SocketAddr dst{ip->dst, seg->dst_port};
  Emitter out(*this, device);
  // The packet's destination is our local endpoint, hence the swapped order.
  TcpSocket* sock = sockets.find(dst, src);
  if (sock) {
    // Read before process, which may change the state. Only a listener needs a fresh initial
    // sequence number.
    bool listening = sock->state() == TcpState::Listen;
    sock->set_mtu(device.mtu());
    sock->process(now, *seg, src, dst, listening ? random32() : 0, out, &pkt);
    return;
  }
  // No socket: refuse with RST (RFC 793 "CLOSED" state rules).
  if (seg->has(tcp_flag::kRst) || !device.can_transmit()) return;
  TcpSegment r;
  r.src_port = dst.port;
  r.dst_port = src.port;
  // The reset must fit what the peer expects: it takes its sequence number from the peer's ACK, or
  // else acknowledges all the segment occupied. A bare SYN with seq 1000 occupies one number, so
  // it gets ack 1001.
  if (seg->has(tcp_flag::kAck)) {
    r.seq = seg->ack;
    r.flags = tcp_flag::kRst;
  } else {
    r.ack = seg->seq + seg->seq_len();
    r.flags = tcp_flag::kRst | tcp_flag::kAck;
  }
  out.emit(dst, src, r);
  ++stats_.resets_sent;
}

bool Interface::poll(Micros now, Device& device, SocketSet& sockets, UdpSet* udp,
                     const std::function<void()>& after_input) {
  // Only ingress looks sockets up; what changes after it is indexed here on
  // the next poll.
  sockets.reindex();
  bool moved = false;
  Packet pkt;
  while (device.receive(pkt)) {
    ++stats_.rx_packets;
    moved = true;
    ingress(now, pkt, device, sockets, udp);
    device.release(std::move(pkt));
    pkt = Packet();
  }
  if (moved && after_input) after_input();
  Emitter out(*this, device);
  // Taken after input; replies sent during ingress are already covered by moved.
  uint64_t before = stats_.tx_packets;
  sockets.for_each([&](SocketHandle, TcpSocket& s) {
    // The MTU goes in first because dispatch sizes its segments by it.
    s.set_mtu(device.mtu());
    s.dispatch(now, out);
  });
  if (udp) {
    udp->for_each([&](UdpEndpoint& e) {
      // Room is checked before a datagram is taken out of the queue, so none is removed without a
      // place to go.
      while (device.can_transmit()) {
        auto d = e.take_outbound();
        if (!d) break;
        Packet p = device.buffer(0);
        build_udp_packet(e.local_endpoint(), d->peer, d->data, p, config_.hop_limit);
        device.transmit(std::move(p));
        ++stats_.tx_packets;
      }
    });
  }
  return moved || stats_.tx_packets != before;
}

std::optional<Micros> Interface::poll_delay(Micros now, SocketSet& sockets, UdpSet* udp) {
  std::optional<Micros> at;
  if (udp) {
    bool queued = false;
    udp->for_each([&](UdpEndpoint& e) { queued = queued || e.has_outbound(); });
    if (queued) return 0;
  }
  sockets.for_each([&](SocketHandle, TcpSocket& s) {
    auto t = s.poll_at(now);
    if (t && (!at || *t < *at)) at = t;
  });
  if (!at) return std::nullopt;
  // An overdue deadline gives 0: with now at 5000, a deadline of 5200 yields 200 and one of 4900
  // yields 0.
  return *at > now ? *at - now : 0;
}

}  // namespace skarn::netstack::tcp
