/*
 * Runs a timer beside a connection's handshake and shuts the socket down if the timer wins. Its
 * handler and disarm() meet on a shared state under one mutex, so whichever locks first decides
 * whether the socket is touched.
 */
#include "skarn-lib/proxy/inbound/handshake_deadline.h"

#include <boost/asio/steady_timer.hpp>

#include <mutex>

namespace skarn::proxy::inbound {

struct HandshakeDeadline::State {
  explicit State(boost::asio::ip::tcp::socket& s) : timer(s.get_executor()), socket(&s) {}
  boost::asio::steady_timer timer;
  std::mutex mutex;
  boost::asio::ip::tcp::socket* socket;  // null once disarmed
  bool expired = false;
};

HandshakeDeadline::HandshakeDeadline(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>(socket)) {
  state_->timer.expires_after(limit);
  state_->timer.async_wait([state = state_](const boost::system::error_code& ec) {
    std::lock_guard lock(state->mutex);
    // A wait that had already completed when cancel() came arrives here without an error; the null
    // socket is then what stops it.
    if (ec || !state->socket) return;
    state->expired = true;
    boost::system::error_code ignored;
    state->socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  });
}

void HandshakeDeadline::disarm() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->socket) {
      state_->socket = nullptr;
      state_->timer.cancel();
    }
    // Copied out before the state is dropped, so expired() can still answer afterwards.
    expired_ = state_->expired;
  }
  // The cancelled wait holds the state until its handler has run.
  state_.reset();
}

bool HandshakeDeadline::expired() const {
  if (!state_) return expired_;
  std::lock_guard lock(state_->mutex);
  return state_->expired;
}

}  // namespace skarn::proxy::inbound
