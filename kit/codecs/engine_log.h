#pragma once

#include <cstdint>
#include <string_view>

#include "kit/values/routing_mode.h"

namespace kit {

// The protocol engine's own log inside a provider. Its levels are the
// engine's (0 trace, 1 debug, 2 info, 3 warn, 4 error, 5 off).
//
// The engine threshold a diagnostic level asks for: nothing when off,
// information and up at the standard level, detail too when verbose.
std::uint32_t engine_log_threshold(DiagnosticLogLevel level);
// One engine line into the process's diagnostic log (category "engine"),
// which keeps it or not by its own level.
void record_engine_log_line(std::uint32_t level, std::string_view target, std::string_view message);

}  // namespace kit
