#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <utility>

namespace skarn::dns {

namespace asio = boost::asio;

// Runs `on_expiry` (which cancels some socket or stream) when `timeout`
// passes before the deadline is dropped. The guarded operation then
// completes with operation_aborted and the owner asks expired().
class Deadline {
 public:
  template <typename OnExpiry>
  Deadline(asio::any_io_executor ex, std::chrono::steady_clock::duration timeout, OnExpiry on_expiry)
      : state_(std::make_shared<State>(ex)) {
    state_->timer.expires_after(timeout);
    asio::co_spawn(
        ex,
        [state = state_, on_expiry = std::move(on_expiry)]() mutable -> asio::awaitable<void> {
          auto [ec] = co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec || state->dropped) co_return;
          state->expired = true;
          on_expiry();
        },
        asio::detached);
  }
  ~Deadline() {
    state_->dropped = true;
    state_->timer.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool expired = false;
    bool dropped = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace skarn::dns
