#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>

namespace skarn::proxy::tun {

namespace asio = boost::asio;

// Waits for a fixed number of spawned tasks on one executor: each calls
// done() once; wait() returns when all have.
class JoinCounter {
 public:
  JoinCounter(asio::any_io_executor executor, std::size_t tasks)
      : state_(std::make_shared<State>(executor, tasks)) {}

  // A completion handler for asio::co_spawn.
  auto completion() const {
    return [state = state_](auto&&...) {
      if (state->left > 0 && --state->left == 0) state->timer.cancel();
    };
  }
  asio::awaitable<void> wait() const {
    auto state = state_;
    while (state->left > 0) co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  struct State {
    State(asio::any_io_executor ex, std::size_t n) : timer(ex, asio::steady_timer::time_point::max()), left(n) {}
    asio::steady_timer timer;
    std::size_t left;
  };
  std::shared_ptr<State> state_;
};

}  // namespace skarn::proxy::tun
