#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <utility>

#include "skarn-netstack/packet/address.h"
#include "skarn-netstack/receive_queue.h"
#include "skarn-netstack/ring_buffer.h"
#include "skarn-netstack/tcp/tcp_socket.h"
#include "skarn-netstack/stream_waker.h"

namespace skarn::netstack {

using packet::SocketAddr;

// The stream's send ring as its socket's send buffer: the socket sends
// from the ring itself and frees the bytes once they are acknowledged, so
// the relay's bytes are copied once on the stack's thread (into their
// packets), not first into a buffer of the socket's own.
class SendRingStore final : public tcp::SendStore {
 public:
  explicit SendRingStore(RingBuffer& ring) : ring_(ring) {}
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> peek(size_t offset, size_t n) const override {
    return ring_.peek(offset, n);
  }
  void release(size_t n) override {
    ring_.consume(n);
    released_ = true;
  }
  // True once since acknowledged bytes made room in the ring: the writer
  // may be waiting for it. The poll task's own.
  bool take_released() { return std::exchange(released_, false); }

 private:
  RingBuffer& ring_;
  bool released_ = false;
};

// What one TcpStream and the poll task share. Flags only go false -> true.
struct StreamState : std::enable_shared_from_this<StreamState> {
  // The executor is the stack's; the stream's user may run on another
  // (the rings and wakers are safe across threads).
  StreamState(boost::asio::any_io_executor /*ex*/, SocketAddr client_endpoint,
              SocketAddr destination_endpoint)
      : client(client_endpoint), destination(destination_endpoint) {}

  ReceiveQueue recv_queue;
  StreamWaker read_waker;
  RingBuffer send_ring;
  // The socket's view of send_ring; only the poll task uses it.
  SendRingStore send_store{send_ring};
  StreamWaker write_waker;
  std::atomic<bool> closed_by_application{false};
  std::atomic<bool> removed{false};
  std::atomic<bool> recv_closed{false};
  std::atomic<bool> send_closed{false};
  std::atomic<bool> shutdown_requested{false};
  // Set by the poll task when it took every byte of the send ring: the
  // writer's next bytes must bring it round. While it is clear the task has
  // bytes left (the socket's buffer is full) and the peer's ACKs drive it,
  // so a busy writer crosses threads only when the task would otherwise
  // sit idle, not once per write.
  std::atomic<bool> poll_wants_bytes{true};
  // Set by the poll task when received bytes stayed in the socket because
  // the receive queue was full, or the queue holds over half of what it
  // takes (the window is short): the reader's next read must bring it round
  // to move them and tell the peer the window reopened. Clear, a read needs
  // no wake-up.
  std::atomic<bool> poll_wants_room{false};
  const SocketAddr client;
  const SocketAddr destination;
  // The poll task's own: a wake of the reader is due at the end of its
  // cycle.
  bool read_wake_due = false;
};

// A new connection's socket on its way to the poll task.
struct TcpStreamHandle {
  std::unique_ptr<tcp::TcpSocket> socket;
  std::shared_ptr<StreamState> state;

  TcpStreamHandle(std::unique_ptr<tcp::TcpSocket> s, std::shared_ptr<StreamState> st)
      : socket(std::move(s)), state(std::move(st)) {}
  TcpStreamHandle(TcpStreamHandle&&) = default;
  TcpStreamHandle& operator=(TcpStreamHandle&&) = default;
  ~TcpStreamHandle();
};

struct IfaceEvent {
  enum class Tag { IcmpPacket = 0, NewStream = 1, SocketReady = 2, SocketClosed = 3, DeviceReady = 4 };
  Tag tag = Tag::DeviceReady;
  std::unique_ptr<TcpStreamHandle> handle;  // NewStream only
};

}  // namespace skarn::netstack
