#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/policies/lan_address_resolver.h"

namespace kit {

// The interface the machine's own traffic leaves by.
struct PhysicalUplink {
  std::string name;
  std::uint32_t index = 0;
  bool operator==(const PhysicalUplink&) const = default;
};

// Finds the physical uplink (the interface of the main table's default
// route, never one of the tunnel's own devices) and a signature of its
// state, so that a real change can be told from noise.
class PhysicalUplinkDetector {
 public:
  // The system's view: /proc/net/route text, the interfaces' IPv4
  // addresses, and an interface's index (0 when it has none).
  struct Source {
    std::function<std::string()> routeTable;
    std::function<std::vector<InterfaceAddress>()> addresses;
    std::function<std::uint32_t(const std::string&)> index;
  };
  static Source system();

  // `excluded`: the tunnel's own interface names.
  static std::optional<PhysicalUplink> currentPhysicalUplink(const Source& source,
                                                             const std::vector<std::string>& excluded);
  // "<name>#<index>|<addresses sorted, comma-separated>", "none" without
  // an uplink.
  static std::string pathSignature(const Source& source, const std::optional<PhysicalUplink>& uplink);
};

}  // namespace kit
