#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>

namespace skarn::runtime {

// A task spawned on `executor` whose end can be awaited. Its result and any
// exception are dropped: the task reports what matters itself. Copies share
// the one task; join() may be awaited by several coroutines of the executor.
class Joinable {
 public:
  template <typename Awaitable>
  Joinable(boost::asio::any_io_executor executor, Awaitable task) : state_(std::make_shared<State>(executor)) {
    boost::asio::co_spawn(executor, std::move(task), [state = state_](std::exception_ptr, auto&&...) {
      state->done = true;
      state->timer.cancel();
    });
  }

  bool done() const { return state_->done; }
  // Completes once the task has ended (at once when it has).
  boost::asio::awaitable<void> join() const {
    while (!state_->done) {
      co_await state_->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  struct State {
    explicit State(boost::asio::any_io_executor ex) : timer(ex, boost::asio::steady_timer::time_point::max()) {}
    bool done = false;
    boost::asio::steady_timer timer;
  };
  std::shared_ptr<State> state_;
};

}  // namespace skarn::runtime
