#include "skarn-netstack/stream_waker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "skarn-lib/common/testing/loop_thread.h"

namespace skarn::netstack {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// A loop on a thread of its own, as a host's connection loop.
using Loop = skarn::testing::LoopThread;

TEST(StreamWaker, RemembersANotifyAndEndsACancelledWait) {
  asio::io_context io;
  StreamWaker w;
  std::vector<std::string> seen;
  auto body = [&]() -> asio::awaitable<void> {
    w.notify();
    w.notify();  // two before the wait are one
    co_await w.wait();
    seen.push_back("notified");
    asio::steady_timer short_timer(io, 1ms);
    auto which = co_await (w.wait() || short_timer.async_wait(asio::use_awaitable));
    seen.push_back(which.index() == 1 ? "race won by the timer" : "race won by the wait");
    // Still usable after the cancelled wait.
    w.notify();
    co_await w.wait();
    seen.push_back("notified");
  };
  asio::co_spawn(io, body(), asio::detached);
  io.run_for(20s);
  EXPECT_EQ(seen, (std::vector<std::string>{"notified", "race won by the timer", "notified"}));
}

// Two loops on two threads hand a token back and forth through a pair of
// wakers, as the poll task and a relay on a connection loop do: each side
// publishes, notifies the other and waits on its own. A lost wake-up stops
// the exchange for good, so the rounds complete only if none is lost.
TEST(StreamWaker, NoWakeUpIsLostBetweenThreads) {
  constexpr int kRounds = 20000;
  StreamWaker to_a, to_b;
  std::atomic<int> token{0};  // even: A's turn, odd: B's turn
  std::promise<int> a_done, b_done;
  auto side = [&](int parity, StreamWaker& mine, StreamWaker& theirs,
                  std::promise<int>& done) -> asio::awaitable<void> {
    int rounds = 0;
    while (rounds < kRounds) {
      int t = token.load(std::memory_order_acquire);
      if (t % 2 != parity) {
        co_await mine.wait();
        continue;
      }
      token.store(t + 1, std::memory_order_release);
      theirs.notify();
      ++rounds;
    }
    done.set_value(rounds);
  };
  auto a_result = a_done.get_future();
  auto b_result = b_done.get_future();
  {
    Loop a, b;
    asio::co_spawn(a.io, side(0, to_a, to_b, a_done), asio::detached);
    asio::co_spawn(b.io, side(1, to_b, to_a, b_done), asio::detached);
    // Generous for a loaded machine under the sanitizers; a lost wake-up
    // never completes at all.
    ASSERT_EQ(a_result.wait_for(120s), std::future_status::ready);
    ASSERT_EQ(b_result.wait_for(120s), std::future_status::ready);
  }
  EXPECT_EQ(a_result.get(), kRounds);
  EXPECT_EQ(b_result.get(), kRounds);
  EXPECT_EQ(token.load(), 2 * kRounds);
}

}  // namespace
}  // namespace skarn::netstack
