#include "kit/core/work_queue.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kit {
namespace {

// The queue's thread waits for the earliest item's deadline; cancelling that
// item while it waits, then waking it, must leave the wait reading nothing
// of the item (the sanitizer builds saw it read the erased item's deadline).
TEST(SerialQueue, CancellingTheItemItWaitsForThenWakingItRunsTheNextWork) {
  SerialQueue queue("work-queue-test");
  auto later = queue.post_after(std::chrono::hours(1), [] {});
  queue.sync([] {});  // the thread is back in its wait for `later`
  EXPECT_TRUE(queue.cancel(later));
  bool ran = false;
  queue.sync([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kit
