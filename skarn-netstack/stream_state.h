#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "skarn-netstack/packet/address.h"
#include "skarn-netstack/ring_buffer.h"
#include "skarn-netstack/tcp/tcp_socket.h"
#include "skarn-netstack/stream_waker.h"

namespace skarn::netstack {

using packet::SocketAddr;

// What one TcpStream and the poll task share. Flags only go false -> true.
struct StreamState : std::enable_shared_from_this<StreamState> {
  // The executor is the stack's; the stream's user may run on another
  // (the rings and wakers are safe across threads).
  StreamState(boost::asio::any_io_executor /*ex*/, SocketAddr client_endpoint,
              SocketAddr destination_endpoint)
      : client(client_endpoint), destination(destination_endpoint) {}

  RingBuffer recv_ring;
  StreamWaker read_waker;
  RingBuffer send_ring;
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
  // the receive ring was full: the reader's next read must bring it round
  // to move them (and reopen the window). Clear, a read needs no wake-up.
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
