#pragma once

#include <chrono>
#include <cstdint>

namespace kit {

// A point in time with millisecond precision, the resolution every store
// and byte format of the framework keeps.
using Date = std::chrono::sys_time<std::chrono::milliseconds>;

constexpr Date date_from_unix_ms(std::int64_t ms) { return Date(std::chrono::milliseconds(ms)); }
constexpr std::int64_t unix_ms(Date date) { return date.time_since_epoch().count(); }
inline Date now_date() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

}  // namespace kit
