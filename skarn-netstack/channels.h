#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>

#include "skarn-netstack/async_queue.h"
#include "skarn-netstack/packet/packet_buffer.h"
#include "skarn-netstack/stream_state.h"
#include "skarn-netstack/tcp/time.h"
#include "skarn-netstack/wakeup.h"

namespace skarn::netstack {

class TcpStream;

// Options of one stack instance.
struct StackOptions {
  // Monotonic clock in microseconds; tests replace it.
  std::function<tcp::Micros()> clock;
  // Seed for the protocol engine's initial sequence numbers; drawn at random
  // when absent.
  std::optional<uint64_t> random_seed;
  // The device's MTU: the largest IP packet the stack sends, unless
  // segmentation is offloaded.
  size_t mtu = 1500;
  // When non-zero the device takes TCP packets of up to this many bytes and
  // cuts them into MTU-sized segments, and it completes every TCP checksum:
  // the stack then writes only the pseudo-header's sum into TCP headers and
  // sends several MSS of data in one packet.
  size_t segmentation_offload = 0;
  // The device hands over only TCP packets whose checksums it checked, or
  // whose sender (this machine's kernel) it trusts: the stack then skips
  // its own check, a pass over every byte of each packet.
  bool checksums_verified = false;
  // How long a full UDP side may take none of its datagrams before its
  // oldest half is dropped, so the device is read again (see
  // NetStack::input_room).
  std::chrono::milliseconds udp_reader_stalled{20};
};

// The queues and wake-ups between the parts of one stack.
struct StackChannels {
  static constexpr size_t kOutboundCapacity = 4096;
  // Datagrams from the device that the UDP socket's reader has not taken
  // yet: under a flood the reader (a session's relay, a datagram per turn
  // of the loop) falls behind the device, and what it cannot take waits
  // in the system's device queue, which drops what comes next, instead of
  // in the engine's memory.
  static constexpr size_t kUdpInboundCapacity = 1024;

  StackChannels(boost::asio::any_io_executor ex, StackOptions options);
  ~StackChannels();
  tcp::Micros now() const;

  boost::asio::any_io_executor executor;
  StackOptions options;
  PacketPool pool;
  Wakeup poll_wake;
  Wakeup output_wake;
  Wakeup udp_wake;
  Wakeup udp_space;  // udp_inbound got room after it was full
  Wakeup accept_wake;
  AsyncQueue<Packet> listener_inbound;
  AsyncQueue<Packet> device_inbound;
  AsyncQueue<Packet> device_outbound{kOutboundCapacity};
  AsyncQueue<Packet> udp_inbound{kUdpInboundCapacity};
  AsyncQueue<Packet> udp_outbound{kOutboundCapacity};
  AsyncQueue<IfaceEvent> events;
  std::unique_ptr<AsyncQueue<TcpStream>> accept;
  // The host's writer of one outbound packet given in parts (headers,
  // payload, its tail), called on the stack's executor: true when it wrote
  // the packet at once. Unset, every packet goes through device_outbound.
  std::function<bool(std::span<const uint8_t>, std::span<const uint8_t>, std::span<const uint8_t>)> write_now;
  // A SocketReady from a stream on another loop is on its way (at most one).
  std::atomic<bool> remote_ready_posted{false};
};

}  // namespace skarn::netstack
