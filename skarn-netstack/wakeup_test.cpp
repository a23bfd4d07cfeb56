#include "skarn-netstack/wakeup.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace skarn::netstack {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(Wakeup, NotifyTimeOutAndCancellation) {
  asio::io_context io;
  // Dropped when the body ends: a time-out's timer may stay armed past a
  // wait and would keep the loop running until it fires.
  std::optional<Wakeup> signal(std::in_place, io.get_executor());
  Wakeup& w = *signal;
  std::vector<std::string> seen;
  auto body = [&]() -> asio::awaitable<void> {
    // A notify before the wait is remembered.
    w.notify();
    seen.push_back(co_await w.wait() ? "notified" : "timed out");
    // Nobody notifies: the time-out ends the wait.
    seen.push_back(co_await w.wait(2ms) ? "notified" : "timed out");
    // A notify from another task while waiting, with a time-out armed.
    asio::steady_timer later(io, 1ms);
    auto poke = [&]() -> asio::awaitable<void> {
      co_await later.async_wait(asio::use_awaitable);
      w.notify();
    };
    asio::co_spawn(io, poke(), asio::detached);
    seen.push_back(co_await w.wait(10s) ? "notified" : "timed out");
    // A wait in the losing branch of a race is cancelled, as a timer would be.
    asio::steady_timer short_timer(io, 1ms);
    auto waiting = w.wait();
    auto racer = short_timer.async_wait(asio::use_awaitable);
    auto which = co_await (std::move(waiting) || std::move(racer));
    seen.push_back(which.index() == 1 ? "race won by the timer" : "race won by the wait");
    // The signal still works after a cancelled wait.
    w.notify();
    seen.push_back(co_await w.wait(10s) ? "notified" : "timed out");
    signal.reset();
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run_for(20s);
  EXPECT_FALSE(signal.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"notified", "timed out", "notified", "race won by the timer",
                                            "notified"}));
}

}  // namespace
}  // namespace skarn::netstack
