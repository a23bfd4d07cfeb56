/*
 * Carries UDP between the stack's socket and one dispatcher session over two bounded channels, one
 * per direction. A relay task serves each channel, and hijacked DNS queries leave the request path
 * to be answered in separate tasks. Shutdown travels through the channels: the socket's end closes
 * the requests, and the dispatcher letting go of its TunDatagram closes both, which ends the reply
 * relay. run_udp_session returns only after both relays have finished.
 */
#include "skarn-lib/proxy/tun/tun_datagram.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/tun/addresses.h"
#include "skarn-lib/proxy/tun/outbound_interface.h"
#include "skarn-lib/proxy/tun/join_counter.h"

namespace skarn::proxy::tun {

namespace {

constexpr std::string_view kTunDatagramLog = "skarn::proxy::tun";

// A null pointer prints the same as a closed channel.
std::string channel_debug(const std::shared_ptr<PacketChannel>& ch) {
  return ch && ch->is_open() ? "Channel { open: true }" : "Channel { open: false }";
}

// Closes the requests channel however the reading task ends, so the
// dispatcher's session always sees the end of its stream.
struct CloseOnExit {
  std::shared_ptr<PacketChannel> channel;
  ~CloseOnExit() { channel->close(); }
};


// Runs until the replies channel is closed, which ~TunDatagram does. A bad address or a failed
// send costs that one packet and the loop goes on.
asio::awaitable<void> run_udp_replies(std::shared_ptr<PacketChannel> replies, netstack::UdpSender sender) {
  for (;;) {
    auto packet = co_await runtime::receive<session::UdpPacket>(*replies);
    if (!packet) co_return;
    log::trace(kTunDatagramLog, "tun <- dispatcher: {}", packet->debug_string());
    auto src = to_stack_addr(packet->src_addr);
    auto dst = to_stack_addr(packet->dst_addr);
    if (!src || !dst) {
      log::warn(kTunDatagramLog, "failed to send udp packet to netstack: {}", "reply address is not an IP address");
      continue;
    }
    // Source and destination keep their order, since a reply already names the remote end as its
    // source; answer_dns_datagram has to swap them instead.
    netstack::StackDatagram d{std::move(packet->data), *src, *dst};
    if (auto sent = sender.send(d); !sent) {
      log::warn(kTunDatagramLog, "failed to send udp packet to netstack: {}", sent.error().display());
    }
  }
}

asio::awaitable<void> run_udp_socket(std::shared_ptr<netstack::UdpSocket> udp,
                                     std::shared_ptr<PacketChannel> requests, TunUdpContext context) {
  CloseOnExit close{requests};
  auto executor = co_await asio::this_coro::executor;
  auto sender = udp->sender();
  for (;;) {
    auto datagram = co_await udp->recv();
    if (!datagram) co_return;
    // Tested before the DNS branch, so a multicast query to port 53 is dropped too, not answered.
    if (is_multicast(datagram->dst_addr.ip)) continue;
    // The port alone decides, whichever server the host addressed. With hijack off, port 53 goes
    // to the dispatcher like other traffic.
    if (context.dns_hijack && datagram->dst_addr.port == 53) {
      log::trace(kTunDatagramLog, "got dns packet: {}, returning from Skarn DNS server",
                 fmt::format("{} -> {}", datagram->src_addr.to_string(), datagram->dst_addr.to_string()));
      // In a task of its own: a slow upstream never holds up the other
      // datagrams of the tun.
      auto answer = answer_dns_datagram(sender, context.hooks, std::move(*datagram));
      asio::co_spawn(executor, std::move(answer), asio::detached);
      continue;
    }
    session::UdpPacket packet{std::move(datagram->data), session::SocksAddr(to_session_addr(datagram->src_addr)),
                              session::SocksAddr(to_session_addr(datagram->dst_addr))};
    if (log::enabled(log::Level::Trace, kTunDatagramLog)) {
      log::trace(kTunDatagramLog, "tun -> dispatcher: {}", packet.debug_string());
    }
    // Awaited, so no further datagram is read until the channel has taken or refused this one. A
    // closed channel does not end the loop: later datagrams are dropped with a warning, while
    // hijacked DNS is still answered.
    bool sent = co_await runtime::send(*requests, std::move(packet));
    if (!sent) log::warn(kTunDatagramLog, "failed to send udp packet to proxy: {}", "channel closed");
  }
}

}  // namespace

// Closing replies ends run_udp_replies; closing requests makes the sends in run_udp_socket fail.
TunDatagram::~TunDatagram() {
  replies_->close();
  requests_->close();
}

asio::awaitable<std::optional<session::UdpPacket>> TunDatagram::recv() {
  // This copy lives in the coroutine frame and keeps the channel alive while the receive is
  // suspended, even if the TunDatagram is destroyed meanwhile.
  auto requests = requests_;
  co_return co_await runtime::receive<session::UdpPacket>(*requests);
}

asio::awaitable<proxy::ErrorCode> TunDatagram::send(session::UdpPacket packet) {
  // Full and closed give the caller the same error, and the packet is lost either way.
  if (!runtime::try_send(*replies_, std::move(packet))) {
    log::debug(kTunDatagramLog, "could not send packet, queue full or disconnected");
    co_return asio::error::no_buffer_space;
  }
  co_return proxy::ErrorCode{};
}

std::string TunDatagram::debug_string() const {
  return fmt::format("TunDatagram {{ rx: {}, tx: {}, pkt: None, flushed: true }}", channel_debug(requests_),
                     channel_debug(replies_));
}

// Takes its arguments by value because it runs detached and may outlast the loop that started it.
// Each failed step logs and returns, leaving the query without an answer.
asio::awaitable<void> answer_dns_datagram(netstack::UdpSender sender, TunHooks hooks,
                                          netstack::StackDatagram query) {
  auto request = dns::wire::decode_message(query.data);
  if (!request) {
    log::warn(kTunDatagramLog, "failed to parse dns packet: {}, putting it back to stack", request.error().display());
    co_return;
  }
  log::trace(kTunDatagramLog, "hijack dns request: {}", dns::message_debug_string(*request));
  auto response = co_await hooks.answer_dns(std::move(request).value());
  if (!response) {
    log::warn(kTunDatagramLog, "failed to exchange dns message: {}", response.error().display());
    co_return;
  }
  log::trace(kTunDatagramLog, "hijack dns response: {}", dns::message_debug_string(*response));
  auto wire = dns::wire::encode_message(*response);
  if (!wire) {
    log::warn(kTunDatagramLog, "failed to serialize dns response: {}", wire.error().display());
    co_return;
  }
  // Addresses are swapped: a query from port 40000 to port 53 is answered from port 53 to port
  // 40000, so the client sees the server it asked.
  netstack::StackDatagram answer{std::move(wire).value(), query.dst_addr, query.src_addr};
  if (auto sent = sender.send(answer); !sent) {
    log::warn(kTunDatagramLog, "failed to send udp packet to netstack: {}", sent.error().display());
  }
}

asio::awaitable<void> run_udp_session(std::shared_ptr<netstack::UdpSocket> udp, TunUdpContext context) {
  auto executor = co_await asio::this_coro::executor;
  auto requests = std::make_shared<PacketChannel>(executor, kDatagramChannelCapacity);
  auto replies = std::make_shared<PacketChannel>(executor, kDatagramChannelCapacity);
  // Moved into the dispatch below, so this function keeps no reference. One held here would delay
  // the destructor that closes replies, and the wait at the end would never finish.
  auto datagram = std::make_shared<TunDatagram>(requests, replies);

  // Used for the log line only; the session does not carry it.
  auto iface = current_outbound_interface();
  log::debug(kTunDatagramLog, "tun UDP outbound interface resolves per socket, currently: {}",
             iface ? fmt::format("{}#{}", iface->name, iface->index) : std::string("None"));
  session::Session s;
  s.network = session::Network::Udp;
  s.kind = session::Type::Tun;
  s.packet_mark = context.so_mark;

  // The session and both relays are tasks of their own: they end when the
  // stack's UDP side ends, not when the pump is dropped.
  auto dispatch = context.sink->dispatch_datagram(std::move(s), std::move(datagram));
  asio::co_spawn(executor, std::move(dispatch), asio::detached);
  // Two, for the two completion() handlers below; the dispatch task is not waited for.
  JoinCounter relays(executor, 2);
  auto replies_task = run_udp_replies(replies, udp->sender());
  asio::co_spawn(executor, std::move(replies_task), relays.completion());
  // The context is moved last, after its sink and mark have been read above.
  auto socket_task = run_udp_socket(udp, requests, std::move(context));
  asio::co_spawn(executor, std::move(socket_task), relays.completion());
  log::debug(kTunDatagramLog, "tun UDP ready");
  co_await relays.wait();
}

}  // namespace skarn::proxy::tun
