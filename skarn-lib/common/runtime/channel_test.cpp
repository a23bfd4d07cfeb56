#include "skarn-lib/common/runtime/channel.h"
#include "skarn-lib/common/runtime/channel_close.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "skarn-lib/common/result.h"
#include "skarn-lib/common/runtime/blocking.h"
#include "skarn-lib/common/runtime/oneshot.h"
#include "skarn-lib/common/runtime/sync_wait.h"

namespace skarn::runtime {
namespace {

TEST(ChannelTest, BoundedTrySendRefusesWhenFullAndReceiveEndsOnClose) {
  asio::io_context ioc;
  Channel<int> ch(ioc, 2);
  EXPECT_TRUE(try_send(ch, 1));
  EXPECT_TRUE(try_send(ch, 2));
  EXPECT_FALSE(try_send(ch, 3));  // full: refused at once
  auto got = sync_wait(ioc, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await receive<int>(ch)) {
      out.push_back(*v);
      if (out.size() == 2) ch.close();
    }
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_FALSE(try_send(ch, 4));  // closed
}

// The channel's own close() leaves a sender that waits for room waiting
// until the channel is destroyed; close() here wakes it with a failure, and
// a receiver that waits with nothing.
TEST(ChannelTest, CloseWakesWaitingSendersAndReceivers) {
  asio::io_context ioc;
  Channel<int> full(ioc, 1);
  ASSERT_TRUE(try_send(full, 1));
  Channel<int> empty(ioc, 1);
  std::optional<bool> sent;
  std::optional<std::optional<int>> received;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { sent = co_await send(full, 2); }, asio::detached);
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { received = co_await receive<int>(empty); }, asio::detached);
  ioc.poll();
  ASSERT_FALSE(sent.has_value());  // both wait
  ASSERT_FALSE(received.has_value());
  close(full);
  close(empty);
  close(full);  // a second close does nothing
  ioc.run();
  EXPECT_EQ(sent, false);
  ASSERT_TRUE(received.has_value());
  EXPECT_FALSE(received->has_value());
  EXPECT_FALSE(try_send(full, 3));
}

TEST(ChannelTest, ConcurrentChannelTakesSendsFromOtherThreads) {
  asio::io_context ioc;
  ConcurrentChannel<int> ch(ioc, 8);
  std::thread sender([&] {
    int sent = 0;
    while (sent < 100) {
      if (try_send(ch, sent)) ++sent;
      else std::this_thread::yield();
    }
  });
  int sum = sync_wait(ioc, [&]() -> asio::awaitable<int> {
    int total = 0;
    for (int i = 0; i < 100; ++i) total += *co_await receive<int>(ch);
    co_return total;
  }());
  sender.join();
  EXPECT_EQ(sum, 4950);
}

TEST(OneShotTest, AnswerDeadlineAndDroppedSender) {
  {
    auto [tx, rx] = OneShot<int>::make();
    std::thread t([tx = std::move(tx)]() mutable { tx.send(7); });
    EXPECT_EQ(rx.wait_for(std::chrono::seconds(5)), 7);
    t.join();
  }
  {
    auto [tx, rx] = OneShot<int>::make();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rx.wait_for(std::chrono::milliseconds(30)).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    tx.send(1);  // nobody waits any more: dropped, no error
  }
  {
    auto [tx, rx] = OneShot<int>::make();
    { auto gone = std::move(tx); }
    // Far beyond the test's own time limit: an answer to a dropped sender
    // comes at once or the test times out.
    EXPECT_FALSE(rx.wait_for(std::chrono::hours(1)).has_value());
  }
}

TEST(BlockingTest, RunsOffTheLoopAndResumesOnIt) {
  asio::io_context ioc;
  auto loop_thread = std::this_thread::get_id();
  auto [worker, back] = sync_wait(ioc, [&]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto w = co_await run_blocking([] { return std::this_thread::get_id(); });
    co_return std::make_pair(w, std::this_thread::get_id());
  }());
  EXPECT_NE(worker, loop_thread);
  EXPECT_EQ(back, loop_thread);
  ioc.restart();
  ioc.run();

  // Results that cannot be default-constructed come back too.
  auto result = sync_wait(ioc, run_blocking([]() -> Result<int> { return SkarnError::other("no"); }));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "no");
  sync_wait(ioc, run_blocking([] {}));

  bool threw = false;
  try {
    sync_wait(ioc, run_blocking([]() -> int { throw std::runtime_error("boom"); }));
  } catch (const std::runtime_error&) {
    threw = true;
  }
  EXPECT_TRUE(threw);
  // Nothing of the pool's is left on the loop: it runs dry at once.
  ioc.restart();
  ioc.run();
}

// The loop of a tool or a test may go away as soon as the awaiting task has
// resumed: the pool must not touch it after handing the result over.
TEST(BlockingTest, LoopMayGoAwayRightAfterTheCallerResumed) {
  for (int i = 0; i < 2000; ++i) {
    asio::io_context ioc;
    EXPECT_EQ(sync_wait(ioc, run_blocking([i] { return i; })), i);
  }
}

// Shuts down before every service registered earlier (services go newest
// first), so its shutdown marks the moment the loop's destruction began.
class DestructionMark : public asio::execution_context::service {
 public:
  using key_type = DestructionMark;
  static inline asio::execution_context::id id;
  explicit DestructionMark(asio::execution_context& context) : asio::execution_context::service(context) {}
  void wait() {
    std::unique_lock lock(mutex);
    began.wait(lock, [this] { return started; });
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex);
    started = true;
    began.notify_all();
  }
  std::mutex mutex;
  std::condition_variable began;
  bool started = false;
};

// An engine stopped while a blocking job of its own still runs (an owner
// lookup, a name lookup): the loop's destruction waits until that job has
// queued its completion, instead of the job later posting to a strand whose
// loop is gone (a lock on freed memory hung the process at exit).
TEST(BlockingTest, LoopDestructionWaitsForItsJobsStillRunning) {
  std::atomic<bool> job_done{false};
  std::atomic<bool> started{false};
  std::atomic<DestructionMark*> mark{nullptr};
  {
    asio::io_context ioc;
    auto strand = asio::make_strand(ioc);
    auto waiter = [&]() -> asio::awaitable<void> {
      auto job = [&] {
        started = true;
        DestructionMark* m = nullptr;
        while (!(m = mark.load())) std::this_thread::yield();
        m->wait();  // released only once ~io_context has begun
        job_done = true;
      };
      co_await run_blocking(std::move(job));
    };
    asio::co_spawn(strand, waiter(), asio::detached);
    // The job's ticket is taken when it starts on the loop; the mark is
    // registered after it, so it shuts down first.
    while (!started) {
      ioc.poll();
      std::this_thread::yield();
    }
    mark = &asio::use_service<DestructionMark>(ioc);
    ioc.stop();
  }
  EXPECT_TRUE(job_done.load());
}

// A thousand jobs queued behind each other (name lookups the system
// resolver takes long for): dropped, the ones not started end at once with
// the shutdown error; the ones started finish; jobs queued afterwards run.
TEST(BlockingTest, QueuedJobsDroppedEndAtOnceWithTheShutdownError) {
  constexpr int kJobs = 1000;
  asio::io_context ioc;
  std::atomic<int> ran{0};
  int dropped = 0, answered = 0;
  for (int i = 0; i < kJobs; ++i) {
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      auto slow = [&ran]() -> Result<int> {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return ++ran;
      };
      auto r = co_await run_blocking(std::move(slow));
      if (r.ok()) {
        ++answered;
      } else if (r.error().display() == "the engine is shutting down") {
        ++dropped;
      }
    }, asio::detached);
  }
  // Jobs whose result cannot carry the error stay queued and run.
  int plain_ran = 0;
  for (int i = 0; i < 10; ++i) {
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
      co_await run_blocking([] {});
      ++plain_ran;
    }, asio::detached);
  }
  ioc.poll();  // every job queued
  const auto started = std::chrono::steady_clock::now();
  const std::size_t ended = drop_queued_blocking_jobs(ioc.get_executor());
  // A job queued after the drop runs as usual.
  auto later = sync_wait(ioc, run_blocking([] { return Result<int>(7); }));
  ioc.restart();
  ioc.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later, 7);
  EXPECT_EQ(dropped, int(ended));
  EXPECT_EQ(dropped + answered, kJobs);
  EXPECT_GT(dropped, kJobs / 2);
  EXPECT_EQ(answered, ran.load()) << "a dropped job never runs";
  EXPECT_EQ(plain_ran, 10);
}

// A loop destroyed with jobs still queued on the pool waits only for the
// ones started; the others never run, and their callers go with the loop.
TEST(BlockingTest, LoopDestructionDropsItsJobsNotStarted) {
  constexpr int kJobs = 1000;
  std::atomic<int> ran{0};
  auto started = std::chrono::steady_clock::now();
  {
    asio::io_context ioc;
    for (int i = 0; i < kJobs; ++i) {
      asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
        auto slow = [&ran] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          ++ran;
        };
        co_await run_blocking(std::move(slow));
      }, asio::detached);
    }
    ioc.poll();
    started = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_LT(ran.load(), kJobs / 2);
}

// OpenSSL first started by a pool job keeps per-thread state on that pool
// thread; it must be freed when the pool ends at exit (the leak checker of
// the sanitizer builds reports it otherwise).
TEST(BlockingTest, APoolJobMayBeTheFirstToUseOpenSsl) {
  boost::asio::io_context ioc;
  auto random_bytes = [] {
    std::array<unsigned char, 16> bytes{};
    return RAND_bytes(bytes.data(), int(bytes.size()));
  };
  EXPECT_EQ(sync_wait(ioc, run_blocking(random_bytes)), 1);
}

}  // namespace
}  // namespace skarn::runtime
