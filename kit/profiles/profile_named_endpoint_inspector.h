#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kit {

struct NamedEndpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const NamedEndpoint&) const = default;
};

// The server of each inline proxy of a profile, by the proxy's name: what a
// reachability probe connects to. Entries without a name, a server or a
// port in 1-65535 are left out; a text that does not read gives an empty
// table.
struct ProfileNamedEndpointInspector {
  static std::map<std::string, NamedEndpoint> inspect(std::string_view yaml);
};

}  // namespace kit
