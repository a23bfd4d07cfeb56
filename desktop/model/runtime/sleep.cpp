#include "desktop/model/runtime/sleep.h"

#include "desktop/model/runtime/one_shot.h"

namespace app {

namespace {

// Withdraws the sleep's timer and cancel callback when the sleep ends,
// and also when its frame is destroyed mid-sleep (its owner went): the
// scheduler would otherwise keep a wake-up for a frame that is gone.
struct SleepRegistrations {
  Scheduler& scheduler;
  CancellationToken& cancel;
  Scheduler::TimerId timer = 0;
  int registration = 0;
  SleepRegistrations(Scheduler& s, CancellationToken& c) : scheduler(s), cancel(c) {}
  SleepRegistrations(const SleepRegistrations&) = delete;
  SleepRegistrations& operator=(const SleepRegistrations&) = delete;
  ~SleepRegistrations() {
    scheduler.cancel(timer);
    cancel.remove(registration);
  }
};

}  // namespace

Task<bool> sleep_for(Scheduler& scheduler, Duration delay, CancellationToken cancel) {
  if (cancel.cancelled()) co_return false;
  OneShot<bool> woke;
  SleepRegistrations registrations(scheduler, cancel);
  registrations.timer = scheduler.schedule(delay, [woke] { woke.complete(true); });
  // The cancel callback may run inside the source's cancel(): resuming
  // there would run the rest of this task inside the caller, so the wake
  // is posted.
  registrations.registration =
      cancel.on_cancel([woke, &scheduler] { scheduler.post([woke] { woke.complete(false); }); });
  auto wait = woke.wait();
  bool slept = co_await wait;
  co_return slept;
}

}  // namespace app
