#pragma once

#include <optional>

#include "skarn-lib/common/log.h"

// The level an embedding host chose for the engine's log. While one is set
// it wins over every level a profile, a reload or the controller asks
// for; none hands the level back to them (the last one they asked for).
namespace skarn::log {

void set_host_level(std::optional<Level> level);
std::optional<Level> host_level();

}  // namespace skarn::log
