#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/error.h"
#include "kit/policies/tunnel_configuration.h"
#include "kit/values/bypass_policy.h"

namespace kit {

struct IPv4Route {
  std::string destinationAddress;
  std::string subnetMask;
  bool operator==(const IPv4Route&) const = default;
};

struct IPv6Route {
  std::string destinationAddress;
  std::uint8_t networkPrefixLength = 0;
  bool operator==(const IPv6Route&) const = default;
};

// The routes and domains that stay outside the tunnel: the bypass policy's
// networks and the local networks that must keep working (private ranges,
// link-local, multicast).
struct BypassNetworkSettingsPlan {
  std::vector<IPv4Route> ipv4ExcludedRoutes;
  std::vector<IPv6Route> ipv6ExcludedRoutes;
  std::vector<std::string> excludedDomains;

  // Fails with "invalidBypassPolicy" for a policy that does not validate.
  static Result<BypassNetworkSettingsPlan> make(const BypassPolicy& policy);

  bool operator==(const BypassNetworkSettingsPlan&) const = default;
};

// Everything the packet tunnel asks of the system: the tunnel's addresses,
// routes and DNS. Included default routes mean "all traffic".
struct PacketTunnelNetworkSettingsPlan {
  std::string tunnelRemoteAddress;
  std::uint32_t mtu = 1500;
  std::vector<std::string> ipv4Addresses;
  std::vector<std::string> ipv4SubnetMasks;
  std::vector<IPv4Route> ipv4IncludedRoutes;
  std::vector<IPv4Route> ipv4ExcludedRoutes;
  std::optional<std::vector<std::string>> ipv6Addresses;
  std::vector<std::uint8_t> ipv6NetworkPrefixLengths;
  std::vector<IPv6Route> ipv6IncludedRoutes;
  std::vector<IPv6Route> ipv6ExcludedRoutes;
  std::vector<std::string> dnsServers;
  // "" matches every domain: the tunnel's DNS answers all names.
  std::vector<std::string> dnsMatchDomains;

  static PacketTunnelNetworkSettingsPlan make(const TunnelConfiguration& configuration,
                                              const BypassNetworkSettingsPlan& bypass);
  // Whether a destination lies in the tunnel's own virtual ranges (the
  // fake-IP range 198.18.0.0/15 and the tunnel's IPv6 network): excluding
  // such a route would take the tunnel's own addresses away from it.
  static bool isVirtualOverlayRoute(std::string_view destinationAddress);

  bool operator==(const PacketTunnelNetworkSettingsPlan&) const = default;
};

// "255.255.0.0" for 16; none above 32.
std::optional<std::string> ipv4_mask_from_prefix(unsigned prefix);
// 16 for "255.255.0.0"; none for a mask that is not contiguous.
std::optional<unsigned> ipv4_prefix_from_mask(std::string_view mask);

// One "nameserver" line of resolv.conf: `server` as written (a link-local
// IPv6 server keeps its "%interface"), `address` without it. Lines the
// resolver library skips (no address) are skipped.
struct SystemResolver {
  std::string server;
  std::string address;
  bool loopback = false;
  bool ipv6 = false;
};
std::vector<SystemResolver> parseSystemResolvers(const std::string& resolvConfText);
// The text of the system's resolv.conf (of a network namespace's own under
// `ip netns exec`); empty when it cannot be read.
std::string readSystemResolvConf(const char* path = "/etc/resolv.conf");
// Each resolver with how a provider reaches it: "10.0.0.1(routed),127.0.0.53(localStub)";
// "none" for a file without any.
std::string describeSystemResolvers(const std::string& resolvConfText,
                                    const std::function<std::string(const SystemResolver&)>& how);

}  // namespace kit
