#pragma once

#include <functional>

#include "desktop/model/runtime/task.h"
#include "kit/core/error.h"

namespace app {

// Runs a live engine switch: stop the running engine, prepare and start
// the new one and wait for it; when it does not come up, stop it and bring
// the previous engine back the same way. `cancel()` (a disconnect request,
// the application quitting) makes the run end at its next `checkActive()`
// with the cancellation error.
class NetworkEngineReconnectCoordinator {
 public:
  enum class Outcome { switched, restoredPrevious };

  using Stop = std::function<Task<bool>()>;
  // Takes false while the new engine is prepared, true for the previous one.
  using Prepare = std::function<Task<kit::Result<void>>(bool rollback)>;
  using Start = std::function<kit::Result<void>()>;
  using WaitUntilConnected = std::function<Task<bool>()>;

  // Fails when neither engine came up (the error of the new engine's
  // attempt, or "networkEngineRollbackFailed"), or with "cancelled".
  Task<kit::Result<Outcome>> run(Stop stop, Prepare prepare, Start start, WaitUntilConnected waitUntilConnected);

  kit::Result<void> checkActive() const;
  void cancel() { cancelled_ = true; }

 private:
  // One attempt: prepare, start, wait. Errors carry why it failed.
  Task<kit::Result<void>> attempt(const Prepare& prepare, const Start& start, const WaitUntilConnected& wait,
                                  bool rollback);
  bool cancelled_ = false;
};

}  // namespace app
