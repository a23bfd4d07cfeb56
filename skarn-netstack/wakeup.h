#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace skarn::netstack {

// A one-waiter wake-up signal on the engine's single-threaded loop: a
// notify before the wait is remembered, so no wake-up is ever lost.
//
// A notify resumes the waiter directly rather than by cancelling a timer,
// and a time-out keeps its timer armed across waits when the new deadline
// is not earlier: each timer change is a system call in the reactor, and
// the packet pump waits and is woken for nearly every packet batch.
class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor ex);
  ~Wakeup() { *alive_ = false; }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify() {
    if (notified_) return;
    notified_ = true;
    if (waiter_) resume(true);
  }
  // Waits for a notify, at most `timeout` when given; true when notified.
  boost::asio::awaitable<bool> wait(std::optional<std::chrono::microseconds> timeout = {});

 private:
  using Clock = boost::asio::steady_timer::clock_type;
  friend struct Park;

  // Keeps the waiting coroutine's handler until a notify, the time-out or
  // a cancellation (a pump's losing branch is cancelled through its slot,
  // as a timer wait would have been).
  template <typename Handler>
  void park(Handler&& handler) {
    // Resumed on its own executor, as a timer completion would have been.
    waiter_executor_ = boost::asio::get_associated_executor(handler, executor_);
    waiter_.emplace(std::forward<Handler>(handler));
    // The type-erased handler takes over the coroutine's slot and offers
    // its own, forwarded.
    auto slot = boost::asio::get_associated_cancellation_slot(*waiter_);
    if (slot.is_connected()) {
      slot.assign([this, alive = alive_](boost::asio::cancellation_type) {
        if (*alive) cancelled();
      });
    }
  }
  void cancelled();
  void resume(bool notified);
  void arm(Clock::time_point deadline);
  void on_timer(const boost::system::error_code& ec);

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;
  std::optional<boost::asio::any_completion_handler<void(bool)>> waiter_;
  boost::asio::any_io_executor waiter_executor_;
  std::optional<Clock::time_point> deadline_;  // of the current wait
  std::optional<Clock::time_point> armed_at_;  // the timer's pending expiry
  bool notified_ = false;
  // The timer may still be pending when the signal goes: its handler looks
  // here first.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace skarn::netstack
