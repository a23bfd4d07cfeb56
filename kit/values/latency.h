#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kit {

// A member's delay in milliseconds, or none when the test failed;
// `refused` when it failed because the server turned the connection down
// (a closed port) rather than not answering in time.
struct ProxyLatencyResult {
  std::string member;
  std::optional<std::uint32_t> delayMilliseconds;
  bool refused = false;

  bool operator==(const ProxyLatencyResult&) const = default;
};

struct ProxyLatencyState {
  std::vector<ProxyLatencyResult> results;

  bool operator==(const ProxyLatencyState&) const = default;
};

}  // namespace kit
