#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

// Process-wide data-plane counters the host reads in one diagnostics
// snapshot. They start at 0 with the process and are never reset; writers
// use relaxed atomic adds and the snapshot reads each with a plain load.
namespace skarn::diagnostics {

enum class Counter : std::size_t {
  OutboundInterfaceIndex = 0,      // the last chosen interface's index (set, not counted)
  InterfaceRefreshFound = 1,
  InterfaceRefreshKeptPrevious = 2,
  InterfaceRefreshNoneKnown = 3,
  TcpSocketBound = 4,
  TcpSocketUnbound = 5,
  TcpBindFailed = 6,
  TcpConnectFailed = 7,
  NetworkResets = 8,
  NetworkResetsWithCleanup = 9,
  FakeIpMappingMissing = 10,
  FakeIpReverseLookupFailed = 11,
};

inline constexpr std::size_t kCounterCount = 12;

inline std::array<std::atomic<std::uint64_t>, kCounterCount>& counters() {
  static std::array<std::atomic<std::uint64_t>, kCounterCount> values{};
  return values;
}

inline void count(Counter c, std::uint64_t n = 1) {
  counters()[static_cast<std::size_t>(c)].fetch_add(n, std::memory_order_relaxed);
}
inline void set(Counter c, std::uint64_t v) {
  counters()[static_cast<std::size_t>(c)].store(v, std::memory_order_relaxed);
}
inline std::uint64_t read(Counter c) {
  return counters()[static_cast<std::size_t>(c)].load(std::memory_order_relaxed);
}

}  // namespace skarn::diagnostics
