#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace skarn::utils {

// UTC time as RFC 3339 text ending in "Z": no fraction when it is zero,
// otherwise 3, 6 or 9 digits, the fewest that are exact
// ("2024-05-01T12:00:00Z", "...:00.250Z", "...:00.000001Z").
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
// The same text appended to `out`.
void append_rfc3339_utc(std::string& out, std::chrono::system_clock::time_point t);
// The same text written at `at`, which has room for kRfc3339MaxSize bytes;
// answers how many it wrote.
inline constexpr std::size_t kRfc3339MaxSize = 30;
std::size_t write_rfc3339_utc(char* at, std::chrono::system_clock::time_point t);

}  // namespace skarn::utils
