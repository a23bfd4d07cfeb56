#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The argument rules the packet family's control calls share; the calls
// themselves are the exports in control.cpp.
namespace skarn::ffi {

inline constexpr std::size_t kMaxUrlBytes = 2048;
inline constexpr std::uint32_t kMinLatencyTimeoutMs = 100;
inline constexpr std::uint32_t kMaxLatencyTimeoutMs = 30000;

// A group or member name: non-null, 1 to 1024 bytes, no NUL, UTF-8.
bool valid_name(const char* data, std::size_t size);
// A test URL: non-null, 1 to 2048 bytes, no NUL, UTF-8, "http://" or
// "https://" in exactly that case.
bool valid_test_url(const char* data, std::size_t size);

}  // namespace skarn::ffi
