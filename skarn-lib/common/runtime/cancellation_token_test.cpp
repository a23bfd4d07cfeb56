#include "skarn-lib/common/runtime/cancellation_token.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "skarn-lib/common/runtime/sync_wait.h"

namespace skarn::runtime {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

TEST(CancellationTokenTest, ParentCancelsChildrenNotTheOtherWay) {
  CancellationToken root;
  CancellationToken a = root.child();
  CancellationToken b = root.child();
  CancellationToken grandchild = a.child();

  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());

  root.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());  // a child of a cancelled token starts cancelled
}

TEST(CancellationTokenTest, GrandchildOfADroppedChildIsStillCancelled) {
  CancellationToken root;
  CancellationToken grandchild = root.child().child();
  root.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
}

TEST(CancellationTokenTest, CallbacksRunOnceAndDroppedRegistrationsNever) {
  CancellationToken token;
  int kept = 0, dropped = 0;
  auto keep = token.on_cancel([&] { ++kept; });
  {
    auto gone = token.on_cancel([&] { ++dropped; });
  }
  token.cancel();
  token.cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // already cancelled: runs at once
}

TEST(CancellationTokenTest, ShortLivedChildrenLeaveNothingBehind) {
  CancellationToken root;
  for (int i = 0; i < 1000; ++i) (void)root.child();
  int fired = 0;
  auto reg = root.on_cancel([&] { ++fired; });
  root.cancel();
  EXPECT_EQ(fired, 1);
}

TEST(CancellationTokenTest, AwaitingTaskWakesWhenCancelledFromAnotherThread) {
  asio::io_context ioc;
  CancellationToken root;
  CancellationToken child = root.child();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    root.cancel();
  });
  bool woke_by_token = sync_wait(ioc, [&]() -> asio::awaitable<bool> {
    asio::steady_timer long_wait(co_await asio::this_coro::executor, std::chrono::seconds(30));
    auto r = co_await (long_wait.async_wait(asio::use_awaitable) || child.cancelled());
    co_return r.index() == 1;
  }());
  canceller.join();
  EXPECT_TRUE(woke_by_token);
}

// A loop that ends its task may be torn down at once: dropping the task's
// registration while another thread runs its callback must wait until that
// callback has returned and let go of what it captured (timer, executor).
TEST(CancellationTokenTest, DroppingARegistrationWaitsForItsRunningCallback) {
  struct Guard {
    explicit Guard(std::atomic<bool>* flag) : released(flag) {}
    ~Guard() { released->store(true); }
    std::atomic<bool>* released;
  };
  CancellationToken token;
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  auto reg = token.on_cancel([&entered, guard = std::make_shared<Guard>(&released)] {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });
  std::thread canceller([&] { token.cancel(); });
  while (!entered) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(released);
  canceller.join();

  // A callback that drops its own registration does not wait for itself.
  CancellationToken other;
  CancellationToken::Registration self;
  int ran = 0;
  self = other.on_cancel([&] {
    ++ran;
    self.reset();
  });
  other.cancel();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace skarn::runtime
