#pragma once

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
// its caller this way.
struct NextTurn {
  Scheduler& scheduler;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const { scheduler.post([h] { h.resume(); }); }
  void await_resume() const noexcept {}
};
inline NextTurn next_turn(Scheduler& scheduler) { return NextTurn{scheduler}; }

}  // namespace app
