#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "skarn-lib/app/control/reload_request.h"
#include "skarn-lib/config/config.h"

namespace skarn::app::api {

// The engine-wide settings the controller reads and changes, one per
// component set: the log level the controller reports (PATCH changes it,
// a reload starts again from the profile's), the runtime directory, the
// file the profile came from (when it came from one) and the sending side
// of the engine's reload queue (none while no reload task runs). Every
// member is read and written under `mutex`.
struct GlobalState {
  mutable std::mutex mutex;
  config::LogLevel log_level = config::LogLevel::Info;
  std::filesystem::path working_dir;
  std::optional<std::filesystem::path> config_path;
  std::shared_ptr<control::ReloadQueue> reload;
};

using GlobalStatePtr = std::shared_ptr<GlobalState>;

}  // namespace skarn::app::api
