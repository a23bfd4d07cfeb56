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
