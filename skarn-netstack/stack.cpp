#include "skarn-netstack/stack.h"

#include <boost/asio/this_coro.hpp>
#include <system_error>

#include "skarn-lib/common/log.h"
#include "skarn-netstack/debug.h"
#include "skarn-netstack/packet/ip.h"

namespace skarn::netstack {

namespace {
constexpr std::string_view kTarget = "dovrin_netstack::stack";
}

NetStack::Parts NetStack::create(boost::asio::any_io_executor ex, StackOptions options) {
  auto ch = std::make_shared<StackChannels>(ex, std::move(options));
  Parts parts;
  parts.stack.reset(new NetStack(ch));
  parts.listener = TcpListener::create(ch);
  parts.udp = std::make_unique<UdpSocket>(ch);
  return parts;
}

NetStack::NetStack(std::shared_ptr<StackChannels> channels) : channels_(std::move(channels)) {
  channels_->device_outbound.set_consumer(&channels_->output_wake);
  channels_->udp_outbound.set_consumer(&channels_->output_wake);
  channels_->udp_inbound.set_space_listener(&channels_->udp_space, StackChannels::kUdpInboundCapacity / 2);
}

NetStack::~NetStack() {
  // The listener's task and the UDP receive side see the end of input.
  channels_->listener_inbound.close_sender();
  channels_->udp_inbound.close_sender();
  channels_->device_outbound.close_receiver();
  channels_->udp_outbound.close_receiver();
}

Result<void> NetStack::start_send(Packet packet) {
  debug::log_packet("tun inbound packet", packet);
  auto ip = packet::check_ip_packet(packet);
  if (!ip) {
    return SkarnError::io(std::make_error_code(std::errc::bad_message),
                          fmt::format("invalid IP packet: {}", ip.error().display()));
  }
  PendingClass cls;
  switch (ip->protocol) {
    case packet::ip_protocol::kTcp:
    case packet::ip_protocol::kIcmp:
    case packet::ip_protocol::kIcmpv6:
      cls = PendingClass::Listener;
      break;
    case packet::ip_protocol::kUdp:
      cls = PendingClass::Udp;
      break;
    default: {
      auto name = packet::ip_protocol_name(ip->protocol);
      log::debug(kTarget, "tun IP packet ignored (protocol: {})",
                 name.empty() ? fmt::format("{}", ip->protocol) : std::string(name));
      recycle(std::move(packet));
      return ok();
    }
  }
  if (pending_class_ != PendingClass::None) recycle(std::move(pending_));
  pending_ = std::move(packet);
  pending_class_ = cls;
  return ok();
}

Result<void> NetStack::flush() {
  if (pending_class_ == PendingClass::None) return ok();
  if (pending_class_ == PendingClass::Listener) {
    if (channels_->listener_inbound.try_push(std::move(pending_)) != AsyncQueue<Packet>::Push::Ok) {
      // The packet leaves the slot with the error, so UDP can still flow.
      log::debug(kTarget, "Failed to send TCP packet: {}", "channel closed");
      recycle(std::move(pending_));
      pending_ = Packet();
      pending_class_ = PendingClass::None;
      return SkarnError::io(std::make_error_code(std::errc::broken_pipe), "channel closed");
    }
  } else if (auto pushed = channels_->udp_inbound.try_push(std::move(pending_));
             pushed != AsyncQueue<Packet>::Push::Ok) {
    // Full: dropped, as UDP may be (a pump waits for room before it reads).
    if (pushed == AsyncQueue<Packet>::Push::Closed) {
      log::debug(kTarget, "Failed to send UDP packet: {}", "channel closed");
    }
    return ok();  // discarded when the next packet takes the slot
  }
  pending_ = Packet();
  pending_class_ = PendingClass::None;
  return ok();
}

Result<void> NetStack::ready() { return flush(); }
Result<void> NetStack::close() { return flush(); }

Result<void> NetStack::send(Packet packet) {
  SKARN_TRY_VOID(ready());
  SKARN_TRY_VOID(start_send(std::move(packet)));
  return flush();
}

boost::asio::awaitable<void> NetStack::input_room() {
  auto ch = channels_;
  if (!ch->udp_inbound.full()) co_return;
  // Once full, until half of it is free: the next read's batch then fits,
  // where a read for every datagram taken would drop nearly all it read.
  constexpr size_t kResume = StackChannels::kUdpInboundCapacity / 2;
  while (ch->udp_inbound.size() > kResume) {
    const size_t before = ch->udp_inbound.size();
    const bool room = co_await ch->udp_space.wait(ch->options.udp_reader_stalled);
    if (room) continue;
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;
    if (ch->udp_inbound.size() < before) continue;  // taken slowly, but taken
    // The reader took none for a while: it waits on a session (its
    // outbound still connecting), and the device's other packets, every
    // TCP connection's, must not wait with it. The oldest go.
    while (ch->udp_inbound.size() > kResume) {
      if (auto stale = ch->udp_inbound.try_pop()) recycle(std::move(*stale));
    }
  }
}

std::optional<Packet> NetStack::try_next() {
  auto& tcp = channels_->device_outbound;
  auto& udp = channels_->udp_outbound;
  AsyncQueue<Packet>* order[2] = {&tcp, &udp};
  if (udp_first_) std::swap(order[0], order[1]);
  udp_first_ = !udp_first_;
  for (auto* q : order) {
    if (auto p = q->try_pop()) {
      debug::log_packet("tun reply packet", *p);
      return p;
    }
  }
  return std::nullopt;
}

bool NetStack::ended() const {
  return channels_->device_outbound.ended() && channels_->udp_outbound.ended();
}

boost::asio::awaitable<std::optional<Packet>> NetStack::next() {
  auto ch = channels_;
  for (;;) {
    if (auto p = try_next()) co_return p;
    if (ended()) co_return std::nullopt;
    co_await ch->output_wake.wait();
  }
}

}  // namespace skarn::netstack
