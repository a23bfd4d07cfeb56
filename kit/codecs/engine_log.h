#pragma once

#include <cstddef>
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
// The threshold the process's diagnostic log asks for now (off without
// one), whatever the profile's own level says.
std::uint32_t current_engine_log_threshold();
// One engine line into the process's diagnostic log (category "engine"),
// which keeps it or not by its own level.
void record_engine_log_line(std::uint32_t level, std::string_view target, std::string_view message);
// The same as the engine's log sink (its C callback's shape): what a
// provider hands the engine so that its lines join the diagnostic log.
void engine_log_sink(std::uint32_t level, const char* target, std::size_t target_len, const char* message,
                     std::size_t message_len, void* context);

}  // namespace kit
