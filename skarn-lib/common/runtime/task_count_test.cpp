/*
 * Checks that idle() completes at once with no tasks, stays suspended while one of two remains,
 * and resumes after the last ends on another thread.
 */
#include "skarn-lib/common/runtime/task_count.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "skarn-lib/common/runtime/sync_wait.h"

namespace skarn::runtime {
namespace {

TEST(TaskCount, IdleWaitsForTheLastTaskEvenWhenItEndsOnAnotherThread) {
  boost::asio::io_context ioc;
  TaskCount count;
  sync_wait(ioc, count.idle());  // none started: at once

  count.started();
  count.started();
  bool idle = false;
  boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
    co_await count.idle();
    idle = true;
  }, boost::asio::detached);
  // Runs the coroutine up to its wait, so its callback is stored before the first finish.
  ioc.poll();
  count.finished();
  // One task is left, so nothing has been posted to resume the waiter.
  ioc.poll();
  EXPECT_FALSE(idle);
  EXPECT_EQ(count.running(), 1u);

  std::thread other([&] { count.finished(); });
  other.join();
  ioc.restart();
  ioc.run();  // the wake-up was posted to the waiter's executor
  EXPECT_TRUE(idle);
  EXPECT_EQ(count.running(), 0u);
}

}  // namespace
}  // namespace skarn::runtime
