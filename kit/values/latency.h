#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kit {

// A member's delay in milliseconds, or none when the test failed.
struct ProxyLatencyResult {
  std::string member;
  std::optional<std::uint32_t> delayMilliseconds;

  bool operator==(const ProxyLatencyResult&) const = default;
};

struct ProxyLatencyState {
  std::vector<ProxyLatencyResult> results;

  bool operator==(const ProxyLatencyState&) const = default;
};

}  // namespace kit
