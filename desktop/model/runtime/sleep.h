#pragma once

#include <coroutine>
#include <memory>

#include "desktop/model/runtime/cancellation.h"
#include "desktop/model/runtime/scheduler.h"
#include "desktop/model/runtime/task.h"

namespace app {

// Suspends the calling task for `delay` on the scheduler's clock. Answers
// true when the time passed and false when `cancel` fired first, which
// wakes the sleep at once.
Task<bool> sleep_for(Scheduler& scheduler, Duration delay, CancellationToken cancel = {});

}  // namespace app

namespace app {

// Suspends the calling task until the main thread's next turn: work
// already posted runs first. A completion handler of the platform resumes
// its caller this way. A frame destroyed while it waits (its owner went)
// disarms the posted turn, which then resumes nothing.
struct NextTurn {
  Scheduler& scheduler;
  std::shared_ptr<bool> armed = {};
  explicit NextTurn(Scheduler& s) : scheduler(s) {}
  NextTurn(const NextTurn&) = delete;
  NextTurn& operator=(const NextTurn&) = delete;
  ~NextTurn() {
    if (armed) *armed = false;
  }
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    armed = std::make_shared<bool>(true);
    scheduler.post([h, armed = armed] {
      if (*armed) h.resume();
    });
  }
  void await_resume() const noexcept {}
};
inline NextTurn next_turn(Scheduler& scheduler) { return NextTurn(scheduler); }

}  // namespace app
