#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/quic/packet_socket.h"
#include "skarn-lib/proxy/quic/quic_connection.h"

namespace skarn::proxy::quic {

// A QUIC server endpoint over one socket or several (a port range a client
// hops over): it routes received packets to their connection by connection
// ID, whichever socket they came in on, makes a connection for each new
// client Initial, and hands out connections whose handshake completed. A
// connection answers through the socket its first packet came in on.
class QuicServer : public std::enable_shared_from_this<QuicServer> {
 public:
  static std::shared_ptr<QuicServer> start(asio::any_io_executor executor, PacketSocketPtr socket,
                                           QuicServerConfig config);
  static std::shared_ptr<QuicServer> start(asio::any_io_executor executor,
                                           std::vector<PacketSocketPtr> sockets, QuicServerConfig config);
  ~QuicServer();

  // The next connection with a completed handshake; an error once closed.
  asio::awaitable<Result<std::shared_ptr<QuicConnection>>> accept();
  // Stops accepting and releases the socket; open connections end with it.
  void close();
  bool is_closed() const { return closed_; }
  // Waits until the endpoint has closed.
  asio::awaitable<void> wait_closed();
  // The certificate and key of the handshakes from now on (a listener that
  // took the endpoint over); connections already made keep theirs.
  void set_credentials(std::shared_ptr<const QuicServerCredentials> credentials) {
    config_.credentials = std::move(credentials);
  }
  // The first socket's address.
  Udp::endpoint local_endpoint() const { return local_; }
  // Connections made for a client Initial whose handshake has not ended yet.
  std::size_t handshakes_in_progress() const { return handshaking_; }
  // Whether a datagram's destination connection ID routes to one of this
  // endpoint's connections.
  bool routes(std::span<const uint8_t> datagram) const;

 private:
  QuicServer(asio::any_io_executor executor, std::vector<PacketSocketPtr> sockets,
             QuicServerConfig config);
  asio::awaitable<void> receive_loop(std::shared_ptr<QuicServer> keep, PacketSocketPtr socket);
  asio::awaitable<void> await_handshake(std::shared_ptr<QuicServer> keep,
                                        std::shared_ptr<QuicConnection> connection, asio::ip::address source);
  void dispatch(std::span<const uint8_t> packet, const Udp::endpoint& from, const PacketSocketPtr& socket);
  void reset_unknown(std::span<const uint8_t> packet, std::span<const uint8_t> dcid, const Udp::endpoint& from,
                     const PacketSocketPtr& socket);

  asio::any_io_executor executor_;
  std::vector<PacketSocketPtr> sockets_;
  QuicServerConfig config_;
  Udp::endpoint local_;
  std::unordered_map<std::string, std::weak_ptr<QuicConnection>> by_cid_;
  std::deque<std::shared_ptr<QuicConnection>> ready_;
  asio::steady_timer signal_;
  bool closed_ = false;
  std::size_t receivers_ = 0;
  std::size_t handshaking_ = 0;
  std::unordered_map<asio::ip::address, std::size_t> handshaking_by_source_;
  std::size_t refused_initials_ = 0;  // since the last line about them
  std::size_t retries_sent_ = 0;      // since handshakes last drained
  std::chrono::steady_clock::time_point reset_window_{};
  std::size_t resets_in_window_ = 0;
};

}  // namespace skarn::proxy::quic
