#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kit {

// One group's members in order and the member it uses now.
struct ProxySelectionState {
  std::optional<std::string> selected;
  std::vector<std::string> members;

  bool operator==(const ProxySelectionState&) const = default;
};

// How a group picks its member.
enum class ProxySelectionMode : std::uint8_t { manual = 0, fastest = 1, failover = 2 };

// Saved member per group name.
using ProxySelections = std::map<std::string, std::string>;

}  // namespace kit
