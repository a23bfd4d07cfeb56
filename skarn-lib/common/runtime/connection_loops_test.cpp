#include "skarn-lib/common/runtime/connection_loops.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace skarn::runtime {
namespace {

// The thread a loop runs its handlers on now.
std::thread::id thread_of(const asio::any_io_executor& loop) {
  std::promise<std::thread::id> id;
  asio::post(loop, [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

struct Firsts {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread::id> threads;

  std::function<void()> hook() {
    return [this] {
      std::lock_guard lock(mutex);
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return threads.size() >= n; });
  }
};

// Each loop goes on on a new thread, which runs the hook first; what was
// waiting on the loop (a timer here) goes on waiting there, and completes
// there.
TEST(ConnectionLoops, RenewedLoopsGoOnOnNewThreadsWithTheirPendingWork) {
  ConnectionLoops loops(3);
  const auto executors = loops.all();
  std::vector<std::thread::id> before;
  for (const auto& e : executors) before.push_back(thread_of(e));

  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  std::vector<std::promise<std::thread::id>> fired(executors.size());
  for (const auto& e : executors) timers.push_back(std::make_unique<asio::steady_timer>(e, asio::steady_timer::time_point::max()));
  for (std::size_t i = 0; i < executors.size(); ++i) {
    asio::post(executors[i], [&, i] {
      timers[i]->async_wait([&, i](const boost::system::error_code&) {
        fired[i].set_value(std::this_thread::get_id());
      });
    });
  }
  for (const auto& e : executors) thread_of(e);  // the waits have begun

  Firsts firsts;
  ASSERT_EQ(loops.renew_threads(firsts.hook()), executors.size());
  ASSERT_TRUE(firsts.wait_for(executors.size()));
  const std::set<std::thread::id> renewed(firsts.threads.begin(), firsts.threads.end());
  EXPECT_EQ(renewed.size(), executors.size());
  for (std::size_t i = 0; i < executors.size(); ++i) {
    asio::post(executors[i], [&, i] { timers[i]->cancel(); });
    const auto now = thread_of(executors[i]);
    EXPECT_NE(now, before[i]);
    EXPECT_TRUE(renewed.count(now)) << "loop " << i;
    EXPECT_EQ(fired[i].get_future().get(), now) << "loop " << i;
  }
}

// A stopped loop stays stopped: nothing renews it.
TEST(ConnectionLoops, StoppedLoopsAreNotRenewed) {
  ConnectionLoops loops(2);
  loops.stop();
  Firsts firsts;
  EXPECT_EQ(loops.renew_threads(firsts.hook()), 0u);
}

// Destroying loops while their threads move on joins whichever thread runs
// them last, and each renewal's hook runs at most once.
TEST(ConnectionLoops, LoopsDestroyedWhileRenewingEndAllTheirThreads) {
  for (int round = 0; round < 50; ++round) {
    Firsts firsts;
    {
      ConnectionLoops loops(2);
      const auto asked = loops.renew_threads(firsts.hook());
      EXPECT_EQ(asked, 2u);
      if (round % 2) std::this_thread::yield();
    }
    std::lock_guard lock(firsts.mutex);
    EXPECT_LE(firsts.threads.size(), 2u);
  }
}

// The last reference dropped by a handler on one of the loops: the loops
// still end, their threads too, and what waited on them is destroyed,
// instead of a thread joining itself.
TEST(ConnectionLoops, DroppedOnItsOwnLoopTheLoopsStillEnd) {
  auto loops = std::make_shared<ConnectionLoops>(2);
  const auto executors = loops->all();
  // Work left waiting on the other loop, dropped when that loop goes.
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> left = sentinel;
  auto timer = std::make_shared<asio::steady_timer>(executors[1], asio::steady_timer::time_point::max());
  std::promise<void> waiting;
  asio::post(executors[1], [&waiting, timer, sentinel = std::move(sentinel)]() mutable {
    timer->async_wait([timer, sentinel](const boost::system::error_code&) {});
    waiting.set_value();
  });
  waiting.get_future().get();
  timer.reset();
  std::promise<void> dropped;
  asio::post(executors[0], [&dropped, loops = std::move(loops)]() mutable {
    loops.reset();
    dropped.set_value();
  });
  ASSERT_EQ(dropped.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  for (int i = 0; i < 3000 && !left.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(left.expired());
}

}  // namespace
}  // namespace skarn::runtime
