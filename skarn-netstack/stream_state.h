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
