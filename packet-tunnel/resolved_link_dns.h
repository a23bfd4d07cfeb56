#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/core/error.h"

namespace corvane::tunnel {

// A link's DNS servers and match domains in systemd-resolved, through its
// D-Bus interface (org.freedesktop.resolve1.Manager on the system bus):
// SetLinkDNS, SetLinkDomains, SetLinkDefaultRoute, and RevertLink to take
// them away again. An empty match domain means every name: the link then
// becomes resolved's default route for DNS ("~." as a routing domain).
class ResolvedLinkDns {
 public:
  // `bus_address` is a D-Bus address; none means the system bus.
  explicit ResolvedLinkDns(std::optional<std::string> bus_address = std::nullopt)
      : bus_address_(std::move(bus_address)) {}

  // Whether resolve1 has an owner on the bus.
  bool available() const;
  // Fails with "dnsSettingsFailed" and the bus's error text.
  kit::Result<void> apply(std::uint32_t ifindex, const std::vector<std::string>& servers,
                          const std::vector<std::string>& match_domains) const;
  kit::Result<void> revert(std::uint32_t ifindex) const;

 private:
  std::optional<std::string> bus_address_;
};

}  // namespace corvane::tunnel
