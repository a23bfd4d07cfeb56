#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "skarn-lib/app/control/control_loop.h"
#include "skarn-lib/app/control/reload_request.h"
#include "skarn-lib/config/load_config.h"
#include "skarn-lib/common/runtime/channel.h"

// Process-wide state shared by the engine runs of one process and the host
// threads that reach into them.
namespace skarn::app::engine {

// Runs its body once per process: the TLS library's process-wide set-up and
// the process-wide fallback DIRECT handler.
void engine_init_once();

// The queue of reload requests into a run (capacity 1); host threads and
// the controller send.
using ReloadQueue = control::ReloadQueue;

// Where the host's control calls find the running engine. A run clears it
// at its end only while it still holds its own generation, so the end of
// an old run never removes a newer run's sender.
struct SelectorControl {
  std::uint64_t generation = 0;
  std::shared_ptr<control::ControlQueue> sender;
  std::shared_ptr<ReloadQueue> reload;
};

// The guard over the process's SelectorControl. A std::mutex cannot be
// poisoned, so `poisoned` is always false; callers keep the check so the
// contract stays visible.
struct EngineControlGuard {
  std::unique_lock<std::mutex> lock;
  SelectorControl& control;
  bool poisoned = false;
};
EngineControlGuard lock_engine_control();

// The next run's generation: 0 for the first run of the process.
std::uint64_t next_generation();

}  // namespace skarn::app::engine
