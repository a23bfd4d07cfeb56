#pragma once

#include <cstdint>

namespace skarn::netstack::tcp {

// Monotonic time in microseconds; the engine never reads a clock itself,
// the caller passes `now` to every operation.
using Micros = int64_t;
inline constexpr Micros kMillis = 1000;
inline constexpr Micros kSeconds = 1000 * kMillis;

}  // namespace skarn::netstack::tcp
