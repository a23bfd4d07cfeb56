#include "desktop/model/runtime/sleep.h"

#include "desktop/model/runtime/one_shot.h"

namespace app {

Task<bool> sleep_for(Scheduler& scheduler, Duration delay, CancellationToken cancel) {
  if (cancel.cancelled()) co_return false;
  OneShot<bool> woke;
  auto timer = scheduler.schedule(delay, [woke] { woke.complete(true); });
  // The cancel callback may run inside the source's cancel(): resuming
  // there would run the rest of this task inside the caller, so the wake
  // is posted.
  auto registration = cancel.on_cancel([woke, &scheduler] { scheduler.post([woke] { woke.complete(false); }); });
  auto wait = woke.wait();
  bool slept = co_await wait;
  scheduler.cancel(timer);
  cancel.remove(registration);
  co_return slept;
}

}  // namespace app
