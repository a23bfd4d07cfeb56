#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

namespace skarn::proxy::inbound {

// How long a client of the HTTP, SOCKS5 and mixed listeners may take to
// finish its handshake (greeting, login, request head) by default.
inline constexpr std::chrono::milliseconds kDefaultHandshakeTimeout = std::chrono::seconds(10);

// Bounds the handshake of one accepted connection: when the limit passes
// before disarm(), the socket is shut down both ways, so the pending read
// ends (end of stream) and the connection's task with it. A client sending
// one byte now and then cannot hold a connection open for longer.
// Disarmed by its destructor; once disarm() has returned the socket is
// never touched again, so the socket may then move on (to the relay), and
// the timer is let go, so a relay whose frame still holds the guard keeps
// nothing of it. Safe when the timer completes on another thread of the
// executor.
class HandshakeDeadline {
 public:
  HandshakeDeadline(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit);
  ~HandshakeDeadline() { disarm(); }
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

  void disarm();
  // Whether the limit passed (the socket was shut down).
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // none once disarmed
  bool expired_ = false;          // the outcome, once disarmed
};

}  // namespace skarn::proxy::inbound
