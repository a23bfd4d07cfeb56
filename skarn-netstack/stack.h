#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "skarn-lib/common/result.h"
#include "skarn-netstack/channels.h"
#include "skarn-netstack/packet/packet_buffer.h"
#include "skarn-netstack/tcp_listener.h"
#include "skarn-netstack/udp_socket.h"

namespace skarn::netstack {

// The front end of the user-space TCP/IP stack: every IP packet from the
// tunnel goes in through the sink side and is sorted to the TCP listener
// (TCP, ICMP, ICMPv6) or the UDP socket; every packet the stack produces
// comes out of the stream side. One instance per tunnel device; several
// can run side by side.
class NetStack {
 public:
  struct Parts {
    std::unique_ptr<NetStack> stack;
    std::unique_ptr<TcpListener> listener;
    std::unique_ptr<UdpSocket> udp;
  };
  // Must run on the engine loop's executor: the listener's poll task is
  // spawned there.
  static Parts create(boost::asio::any_io_executor ex, StackOptions options = {});
  ~NetStack();
  NetStack(const NetStack&) = delete;
  NetStack& operator=(const NetStack&) = delete;

  // Sink side. start_send checks and classifies one packet into the pending
  // slot; ready and flush deliver it.
  Result<void> ready();
  Result<void> start_send(Packet packet);
  Result<void> flush();
  Result<void> close();
  // ready + start_send + flush.
  Result<void> send(Packet packet);
  // Completes at once unless the UDP side is full, else once half of it is
  // free again: a pump waits here before it reads the device, so the
  // datagrams their reader cannot take stay in the device's queue. A
  // reader that takes none for a while has the older half dropped instead.
  // A datagram sent while the UDP side is full is dropped.
  boost::asio::awaitable<void> input_room();

  // Stream side: the next outbound packet, alternating between TCP/ICMP
  // output and UDP output; nullopt once both have ended.
  boost::asio::awaitable<std::optional<Packet>> next();
  // The next packet if one is waiting (for pumps that batch).
  std::optional<Packet> try_next();
  bool ended() const;

  // Buffers for inbound packets and the return of outbound ones, so that a
  // steady pump allocates nothing.
  Packet buffer(size_t len) { return channels_->pool.get(len); }
  void recycle(Packet&& packet) { channels_->pool.put(std::move(packet)); }
  // A large buffer the stack is done with, for a device that hands such
  // buffers to whoever fills them (see PacketPool::take_large).
  bool take_large_buffer(Packet& out) { return channels_->pool.take_large(out); }
  // Lets the stack write a TCP packet with a payload through `writer` at
  // once, its payload taken from the socket's send buffer where it lies,
  // instead of copying it into a packet for next(); see
  // StackChannels::write_now. Set before the stack runs, cleared (nullptr)
  // before the writer goes.
  void set_write_now(decltype(StackChannels::write_now) writer) { channels_->write_now = std::move(writer); }

 private:
  enum class PendingClass { None, Listener, Udp };
  explicit NetStack(std::shared_ptr<StackChannels> channels);

  std::shared_ptr<StackChannels> channels_;
  Packet pending_;
  PendingClass pending_class_ = PendingClass::None;
  bool udp_first_ = false;
};

}  // namespace skarn::netstack
