#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "skarn-lib/proxy/inbound/inbound_datagram.h"
#include "skarn-lib/proxy/tun/tun_hooks.h"
#include "skarn-lib/proxy/inbound/session_sink.h"
#include "skarn-lib/common/runtime/channel.h"
#include "skarn-netstack/udp_socket.h"

// All UDP of the tun: one datagram session of the dispatcher, fed from the
// stack's UDP socket, its replies written back as UDP packets; port 53
// answered locally when DNS hijack is on.
namespace skarn::proxy::tun {

inline constexpr std::size_t kDatagramChannelCapacity = 32;

using PacketChannel = runtime::Channel<session::UdpPacket>;

// The dispatcher's side of the tun's datagram session: requests from the
// host come out of recv(); replies go into a channel of 32 that the reply
// task drains into the stack. A reply never waits: a full channel fails the
// send with "could not send packet, queue full or disconnected".
class TunDatagram final : public proxy::inbound::InboundDatagram {
 public:
  TunDatagram(std::shared_ptr<PacketChannel> requests, std::shared_ptr<PacketChannel> replies)
      : requests_(std::move(requests)), replies_(std::move(replies)) {}
  ~TunDatagram() override;

  asio::awaitable<std::optional<session::UdpPacket>> recv() override;
  asio::awaitable<proxy::ErrorCode> send(session::UdpPacket packet) override;

  // TunDatagram { rx: .., tx: .., pkt: .., flushed: .. }
  std::string debug_string() const;

 private:
  std::shared_ptr<PacketChannel> requests_;
  std::shared_ptr<PacketChannel> replies_;
};

struct TunUdpContext {
  proxy::inbound::SessionSinkPtr sink;
  TunHooks hooks;
  std::optional<std::uint32_t> so_mark;
  bool dns_hijack = false;
};

// Branch 3 of the pump: builds the session, runs the two relay tasks and
// returns once both have ended (the stack's UDP side is gone).
asio::awaitable<void> run_udp_session(std::shared_ptr<netstack::UdpSocket> udp, TunUdpContext context);

// One hijacked DNS datagram: the answer goes back from the address the
// query was sent to. Runs in a task of its own.
asio::awaitable<void> answer_dns_datagram(netstack::UdpSender sender, TunHooks hooks,
                                          netstack::StackDatagram query);

}  // namespace skarn::proxy::tun
