#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "kit/values/date.h"

namespace app {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Where the model's timings run: one-shot timers, posting work to the
// main thread, a monotonic clock and the wall clock. The application uses
// the Qt event loop (QtScheduler); tests use a VirtualScheduler whose
// clock moves only when the test advances it.
class Scheduler {
 public:
  using TimerId = std::uint64_t;

  virtual ~Scheduler() = default;

  // Monotonic time since the scheduler began; never goes back.
  virtual Duration now() const = 0;
  // The calendar time, for dates the model publishes.
  virtual kit::Date wall_now() const = 0;
  // Runs `fn` on the main thread once `delay` has passed.
  virtual TimerId schedule(Duration delay, std::function<void()> fn) = 0;
  // Forgets a timer that has not fired; a fired or unknown id is ignored.
  virtual void cancel(TimerId id) = 0;
  // Runs `fn` on the main thread soon, after the current work. The only
  // call that may come from another thread.
  virtual void post(std::function<void()> fn) = 0;
};

}  // namespace app
