#include "skarn-lib/common/runtime/run_on.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/testing/loop_thread.h"

namespace skarn::runtime {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<std::thread::id> run_on_thread_of_work() { co_return std::this_thread::get_id(); }

asio::awaitable<std::pair<std::thread::id, std::thread::id>> run_on_hop(asio::any_io_executor other) {
  auto work = run_on_thread_of_work();
  const auto there = co_await run_on(other, std::move(work));
  co_return std::pair{there, std::this_thread::get_id()};
}

TEST(RunOn, RunsTheWorkOnTheOtherLoopAndResumesTheCallerOnItsOwn) {
  // The caller's context outlives the other loop's thread, which may still
  // be inside its last post to it.
  asio::io_context caller;
  skarn::testing::LoopThread other;
  const auto [there, back] = sync_wait(caller, run_on_hop(other.io.get_executor()));
  EXPECT_EQ(there, other.thread.get_id());
  EXPECT_EQ(back, std::this_thread::get_id());
}

// Waits on the other loop until cancelled; tells what ended the wait.
asio::awaitable<boost::system::error_code> run_on_wait_long() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<void> run_on_at_once() { co_return; }

asio::awaitable<boost::system::error_code> run_on_race(asio::any_io_executor other) {
  auto work = run_on_wait_long();
  auto raced = co_await (run_on(other, std::move(work)) || run_on_at_once());
  co_return raced.index() == 0 ? std::get<0>(raced) : boost::system::error_code();
}

// A race lost by the work cancels it where it runs: the `||` returns at
// once instead of after the hour.
TEST(RunOn, ALostRaceCancelsTheWorkOnItsLoop) {
  asio::io_context caller;
  skarn::testing::LoopThread other;
  const auto started = std::chrono::steady_clock::now();
  sync_wait(caller, run_on_race(other.io.get_executor()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace skarn::runtime
