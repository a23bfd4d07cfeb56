/*
 * Exercises the coroutine runtime: nested tasks, sleeps, cancellation, one-shot boxes, scopes,
 * pool work and the Qt scheduler. Most tests drive a virtual clock by hand, so hours pass without
 * waiting and each wake-up can be checked at its exact time. The pool tests wait in real time for
 * a result to be posted back, and the last test runs a real event loop. Small coroutines write to
 * counters or traces owned by the test, which must outlive them.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <openssl/rand.h>

#include <array>

#include <thread>
#include <vector>

#include "desktop/model/runtime/one_shot.h"
#include "desktop/model/runtime/qt_scheduler.h"
#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/runtime/sleep.h"
#include "desktop/model/runtime/task_scope.h"
#include "desktop/model/runtime/virtual_scheduler.h"

namespace app {
namespace {

Task<int> add_later(Scheduler& s, int a, int b, std::vector<int>& trace) {
  trace.push_back(1);
  bool slept = co_await sleep_for(s, 5s);
  // The sign tells a full sleep (2) from one cut short by cancellation (-2).
  trace.push_back(slept ? 2 : -2);
  co_return a + b;
}

Task<void> outer(Scheduler& s, std::vector<int>& trace, int& out) {
  out = co_await add_later(s, 2, 3, trace);
  trace.push_back(3);
}

TEST(Runtime, TasksNestAndSleepOnTheVirtualClock) {
  VirtualScheduler s;
  std::vector<int> trace;
  int out = 0;
  outer(s, trace, out).detach();
  EXPECT_EQ(trace, (std::vector<int>{1}));  // started, now sleeping
  // One millisecond short of the 5 s sleep, so the task must still be suspended; the next advance
  // reaches the due time exactly.
  s.advance(4999ms);
  EXPECT_EQ(trace.size(), 1u);
  s.advance(1ms);
  EXPECT_EQ(trace, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(out, 5);
  EXPECT_EQ(s.now(), Duration(5s));
}

TEST(Runtime, HoursOfVirtualTimeRunInOrder) {
  VirtualScheduler s;
  std::vector<int> fired;
  s.schedule(2h, [&] { fired.push_back(2); });
  s.schedule(1h, [&] { fired.push_back(1); });
  // Due between the two other times, so if the cancel failed, 99 would show up between 1 and 2.
  auto dropped = s.schedule(90min, [&] { fired.push_back(99); });
  s.schedule(2h, [&] { fired.push_back(3); });  // same due time: scheduling order
  s.cancel(dropped);
  EXPECT_TRUE(s.run_until_idle());
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(s.now(), Duration(2h));
}

Task<void> sleeper(Scheduler& s, CancellationToken token, std::optional<bool>& result) {
  result = co_await sleep_for(s, 1h, token);
}

TEST(Runtime, CancellationWakesASleepAndIsSeenBeforeSleeping) {
  VirtualScheduler s;
  CancellationSource source;
  std::optional<bool> result;
  sleeper(s, source.token(), result).detach();
  s.advance(10s);
  EXPECT_FALSE(result);
  source.cancel();
  // cancel() only posts the wake-up, so the sleeper resumes here and not inside the cancel call.
  s.run_pending();
  EXPECT_EQ(result, false);
  EXPECT_EQ(s.pending_timers(), 0u);  // the timer went with the sleep

  std::optional<bool> again;
  sleeper(s, source.token(), again).detach();  // already cancelled: no sleep at all
  // Holds without running the scheduler, because sleep_for answers false before it sets a timer or
  // suspends.
  EXPECT_EQ(again, false);
}

Task<void> await_box(OneShot<int> box, int& out) {
  auto wait = box.wait();
  out = co_await wait;
}

TEST(Runtime, OneShotTakesTheFirstCompletionOnly) {
  OneShot<int> box;
  int out = 0;
  await_box(box, out).detach();
  // The waiting task resumes inside this call, so out is already 7 when complete returns.
  EXPECT_TRUE(box.complete(7));
  EXPECT_FALSE(box.complete(8));
  EXPECT_EQ(out, 7);

  OneShot<int> early;  // completed before anyone waits: no suspension
  early.complete(3);
  await_box(early, out).detach();
  EXPECT_EQ(out, 3);
}

// Counts the frames of `polling_loop` that have unwound.
struct Unwinds {
  int& count;
  ~Unwinds() { ++count; }
};

Task<void> polling_loop(Scheduler& s, CancellationToken cancel, OneShot<int> reply, int& ticks, int& unwound) {
  // Lives in the coroutine frame, so it counts a loop that returns as well as one whose frame is
  // destroyed while suspended.
  Unwinds guard{unwound};
  while (!cancel.cancelled()) {
    bool slept = co_await sleep_for(s, 1h, cancel);
    if (!slept) co_return;
    ++ticks;
    // The second tick waits on the reply instead of the clock, which gives the tests a task
    // suspended in a box. The reply is added to ticks, so a resumed loop is easy to spot: 2 plus
    // 40 would give 42.
    if (ticks == 2) {
      auto wait = reply.wait();
      ticks += co_await wait;
    }
  }
}

// A polling loop's world: the clock, the loop's cancel source, the reply
// it awaits on its second tick, and what it counts.
struct PollingLoops {
  // The loops hold references to these members, so a scope that runs them has to be destroyed
  // before this object.
  VirtualScheduler s;
  CancellationSource cancel;
  OneShot<int> reply;
  int ticks = 0;
  int unwound = 0;
  Task<void> loop(CancellationToken token) { return polling_loop(s, std::move(token), reply, ticks, unwound); }
  Task<void> loop() { return loop(cancel.token()); }
};

TEST(Runtime, AScopeDestroysItsSuspendedTasksAndWithdrawsTheirWakeUps) {
  PollingLoops w;
  auto& [s, cancel, reply, ticks, unwound] = w;
  {
    TaskScope scope;
    scope.start(w.loop());
    s.advance(1h);
    EXPECT_EQ(ticks, 1);
    EXPECT_EQ(scope.running(), 1u);
    EXPECT_EQ(s.pending_timers(), 1u);
  }  // gone mid-sleep
  // The guard ran although the loop never reached a return: destroying the scope destroyed the
  // suspended frame, and the sleep's own clean-up took its timer along.
  EXPECT_EQ(unwound, 1);
  EXPECT_EQ(s.pending_timers(), 0u);
  cancel.cancel();  // its cancel callback went with the sleep: nothing is posted
  s.advance(10h);
  EXPECT_EQ(ticks, 1);

  // Gone while awaiting a reply: a later reply resumes nothing.
  CancellationSource second;
  {
    TaskScope scope;
    // The first source is already cancelled, so this loop needs a token from another one. ticks is
    // still 1, so a single hour brings it to 2 and the loop moves on to wait for the reply, with
    // no timer left.
    scope.start(w.loop(second.token()));
    s.advance(1h);
    EXPECT_EQ(ticks, 2);
    EXPECT_EQ(s.pending_timers(), 0u);
  }
  EXPECT_EQ(unwound, 2);
  // The box was still empty, so this completion wins even though its waiter has withdrawn; ticks
  // staying at 2 shows that nothing resumed.
  EXPECT_TRUE(reply.complete(40));
  EXPECT_EQ(ticks, 2);
}

Task<void> after_next_turn(Scheduler& s, int& turns) {
  co_await next_turn(s);
  ++turns;
}

TEST(Runtime, AScopeGoneBeforeTheNextTurnIsNotResumedByIt) {
  VirtualScheduler s;
  int turns = 0;
  {
    TaskScope scope;
    scope.start(after_next_turn(s, turns));
    scope.start(after_next_turn(s, turns));
  }  // both wait for their turn, already posted
  // The posted turns still run here, but must find no task to resume, since both frames are gone.
  s.run_pending();
  EXPECT_EQ(turns, 0);
  TaskScope scope;
  scope.start(after_next_turn(s, turns));
  s.run_pending();
  // Exactly 1: the new task ran once and neither of the two earlier ones was resumed late.
  EXPECT_EQ(turns, 1);
  EXPECT_EQ(scope.running(), 0u);
}

TEST(Runtime, AScopeForgetsTheTasksThatEnd) {
  PollingLoops w;
  TaskScope scope;
  scope.start(w.loop());
  scope.start(w.loop());
  EXPECT_EQ(scope.running(), 2u);
  w.cancel.cancel();
  // Both sleeps are woken by posted work, so the loops end and leave the scope only once it runs.
  w.s.run_pending();
  EXPECT_EQ(scope.running(), 0u);
  EXPECT_EQ(w.unwound, 2);
  // The token is already cancelled, so the loop's first check fails and the task finishes during
  // start; the scope must not keep it.
  scope.start(w.loop());  // ends before it suspends
  EXPECT_EQ(scope.running(), 0u);
  EXPECT_EQ(w.unwound, 3);
}

Task<void> detached_sum(Scheduler& s, int& out, std::thread::id& where) {
  auto work = [&where] {
    where = std::this_thread::get_id();
    return 40 + 2;
  };
  out = co_await runDetached(s, std::move(work));
}

TEST(Runtime, RunDetachedWorksOffTheMainThreadAndResumesOnIt) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  VirtualScheduler s;
  int out = 0;
  std::thread::id where;
  detached_sum(s, out, where).detach();
  // The pool thread runs in real time, which advancing the virtual clock would not wait for.
  ASSERT_TRUE(s.wait_for_posted(std::chrono::seconds(10)));
  EXPECT_EQ(out, 42);
  // The pool thread stores its id before it posts the result, so the id is set by the time out is.
  EXPECT_NE(where, std::this_thread::get_id());
}

// OpenSSL first started by pool work (curl, the stores) keeps per-thread
// state on that pool thread; it must be freed when the pool ends at exit
// (the leak checker of the sanitizer builds reports it otherwise).
Task<void> random_bytes_on_pool(Scheduler& s, int& out) {
  auto work = [] {
    std::array<unsigned char, 16> bytes{};
    // RAND_bytes answers 1 on success, which is the value the test expects in out.
    return RAND_bytes(bytes.data(), int(bytes.size()));
  };
  out = co_await runDetached(s, std::move(work));
}

TEST(Runtime, PoolWorkMayBeTheFirstToUseOpenSsl) {
  VirtualScheduler s;
  int out = 0;
  random_bytes_on_pool(s, out).detach();
  ASSERT_TRUE(s.wait_for_posted(std::chrono::seconds(10)));
  EXPECT_EQ(out, 1);
}

TEST(Runtime, QtSchedulerFiresTimersAndPostedWorkOnTheEventLoop) {
  int argc = 0;
  QCoreApplication app(argc, nullptr);
  QtScheduler s;
  std::vector<int> order;
  // Due before the 2 ms timer, so a failed cancel would put 99 ahead of the 2.
  auto dropped = s.schedule(1ms, [&] { order.push_back(99); });
  s.cancel(dropped);
  s.schedule(2ms, [&] { order.push_back(2); });
  // Posted after the timer was set, yet expected first: the queued call is due at once, while the
  // timer has 2 ms to run.
  s.post([&] { order.push_back(1); });
  // Bounds the loop below, so a callback that never arrives fails the comparison instead of
  // hanging the test.
  QElapsedTimer waited;
  waited.start();
  while (order.size() < 2 && waited.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace app
