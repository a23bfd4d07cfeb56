#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

namespace skarn::netstack {

// A one-waiter wake-up signal on the engine's single-threaded loop: a
// notify before the wait is remembered, so no wake-up is ever lost.
class Wakeup {
 public:
  explicit Wakeup(boost::asio::any_io_executor ex);

  void notify() {
    if (notified_) return;
    notified_ = true;
    if (waiting_) timer_.cancel();
  }
  // Waits for a notify, at most `timeout` when given; true when notified.
  boost::asio::awaitable<bool> wait(std::optional<std::chrono::microseconds> timeout = {});

 private:
  boost::asio::steady_timer timer_;
  bool notified_ = false;
  bool waiting_ = false;
};

}  // namespace skarn::netstack
