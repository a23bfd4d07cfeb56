#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "skarn-netstack/tcp/tcp_socket.h"
#include "skarn-netstack/tcp_stream.h"

namespace skarn::netstack {

struct StackChannels;
class PollTask;

// Accepts a connection to any address: every client SYN that is not a
// retransmission becomes a socket listening on exactly that (client,
// destination) pair and a TcpStream here. Owns the background poll task
// that drives the protocol engine.
class TcpListener {
 public:
  // Settings of every new socket.
  static tcp::TcpSettings socket_settings();

  // Spawns the poll task on the channels' executor (the engine loop).
  static std::unique_ptr<TcpListener> create(std::shared_ptr<StackChannels> channels);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The next accepted stream, in SYN order; nullopt once the poll task has
  // ended and every stream was taken.
  boost::asio::awaitable<std::optional<TcpStream>> accept();
  std::optional<TcpStream> try_accept();
  // True while the poll task runs.
  bool running() const;

 private:
  explicit TcpListener(std::shared_ptr<StackChannels> channels);

  std::shared_ptr<StackChannels> channels_;
  std::shared_ptr<PollTask> task_;
};

}  // namespace skarn::netstack
