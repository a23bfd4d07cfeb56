#pragma once

#include "skarn-lib/common/log.h"
#include "skarn-lib/config/config.h"

namespace skarn::config {

// The threshold of the engine's log front end for a profile's level.
log::Level to_log_level(LogLevel level);

}  // namespace skarn::config
