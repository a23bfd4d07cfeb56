/*
 * Turns raw IP packets from the stack's inbound queue into UDP datagrams, and datagrams into IP
 * packets on the outbound queue. Receiving parks on a wake-up signal when the queue is empty;
 * sending never waits. Both directions share one StackChannels, but they close separately: the
 * inbound side with the socket, the outbound side with the last sender copy.
 */
#include "skarn-netstack/udp_socket.h"

#include <cstring>
#include <system_error>

#include "skarn-lib/common/log.h"
#include "skarn-netstack/channels.h"
#include "skarn-netstack/packet/ip.h"
#include "skarn-netstack/packet/udp.h"

namespace skarn::netstack {

namespace {
constexpr std::string_view kUdpSocketLog = "dovrin_netstack::udp_socket";
}

struct UdpSender::Half {
  explicit Half(std::shared_ptr<StackChannels> ch) : channels(std::move(ch)) {}
  ~Half() { channels->udp_outbound.close_sender(); }
  std::shared_ptr<StackChannels> channels;
};

Result<void> UdpSender::send(const StackDatagram& d) const {
  if (d.src_addr.ip.v6 != d.dst_addr.ip.v6) {
    return SkarnError::io(std::make_error_code(std::errc::invalid_argument),
                          "UDP socket only supports IPv4 and IPv6");
  }
  StackChannels& ch = *half_->channels;
  // Tested before the full check, so a closed queue is reported as an error and not mistaken for a
  // drop. Testing both first spares building a packet that cannot be queued.
  if (ch.udp_outbound.receiver_closed()) return SkarnError::other("packet outbound channel closed");
  if (ch.udp_outbound.full()) return ok();  // dropped, as UDP may be
  Packet p = ch.pool.get(0);
  packet::build_udp_packet(d.src_addr, d.dst_addr, d.data, p);
  if (ch.udp_outbound.try_push(std::move(p)) == AsyncQueue<Packet>::Push::Closed) {
    return SkarnError::other("packet outbound channel closed");
  }
  return ok();
}

UdpSocket::UdpSocket(std::shared_ptr<StackChannels> channels)
    : channels_(channels), sender_(std::make_shared<UdpSender::Half>(channels)) {
  // Ties the queue to the signal that recv() waits on.
  channels_->udp_inbound.set_consumer(&channels_->udp_wake);
}

UdpSocket::~UdpSocket() { channels_->udp_inbound.close_receiver(); }

std::optional<StackDatagram> UdpSocket::try_recv() {
  while (auto pkt = channels_->udp_inbound.try_pop()) {
    auto ip = packet::check_ip_packet(*pkt);
    if (!ip) {
      log::error(kUdpSocketLog, "invalid IP packet: {}", ip.error().display());
      channels_->pool.put(std::move(*pkt));
      continue;
    }
    auto udp = packet::parse_udp(ip->payload);
    if (!udp) {
      log::error(kUdpSocketLog, "invalid err: {}, src_ip: {}, dst_ip: {}, payload: {}",
                 udp.error().display(), ip->src.to_string(), ip->dst.to_string(),
                 fmt::format("{:02x}", fmt::join(ip->payload, "")));
      channels_->pool.put(std::move(*pkt));
      continue;
    }
    StackDatagram d;
    d.src_addr = {ip->src, udp->src_port};
    d.dst_addr = {ip->dst, udp->dst_port};
    if (log::enabled(log::Level::Trace, kUdpSocketLog)) {
      log::trace(kUdpSocketLog, "created UDP socket for {} <-> {}", d.src_addr.to_string(),
                 d.dst_addr.to_string());
    }
    if (channels_->pool.recycles(*pkt)) {
      d.data.assign(udp->data.begin(), udp->data.end());
      channels_->pool.put(std::move(*pkt));
      return d;
    }
    // A buffer the pool would free (the host's exact-size copy of a small
    // packet) carries the payload on, moved to its front: one allocation
    // and copy less per datagram.
    const std::size_t length = udp->data.size();
    // Source and target can overlap, hence memmove: with 28 header bytes and 100 of payload, bytes
    // 28 to 127 move to 0 to 99, and the resize cuts off the rest.
    std::memmove(pkt->data(), udp->data.data(), length);
    pkt->resize(length);
    d.data = std::move(*pkt);
    return d;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<StackDatagram>> UdpSocket::recv() {
  auto ch = channels_;
  for (;;) {
    if (auto d = try_recv()) co_return d;
    // Checked only after the queue came up empty, so datagrams still queued at the close are
    // delivered first.
    if (ch->udp_inbound.ended()) co_return std::nullopt;
    // A notify that came since the last wait is remembered and returns at once. The signal holds
    // one waiter, so only one recv() may be pending.
    co_await ch->udp_wake.wait();
  }
}

}  // namespace skarn::netstack
