#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/core/error.h"
#include "kit/policies/network_settings_plan.h"

namespace corvane::transparent {

// A proxy server of the profile, kept out of the transparent proxy so that
// the engine's own upstream connections are never claimed.
struct UpstreamExclusion {
  std::string host;  // the address as the profile writes it
  std::uint16_t port = 0;
  bool ipv6 = false;
  bool operator==(const UpstreamExclusion&) const = default;
};

// The profile's proxy servers given as IP addresses; servers given by name
// are reached through the engine's own resolver and need no exclusion.
// "upstreamEndpointResolution" for a profile that is not YAML or a proxy
// whose port is not 1..65535.
kit::Result<std::vector<UpstreamExclusion>> resolve_upstream_exclusions(std::string_view profileYAML);

// One network rule: what it matches (any field may be absent).
struct NetworkRule {
  enum class Protocol : std::uint8_t { any, tcp, udp };
  std::optional<std::string> host;     // a host name
  std::optional<std::string> network;  // an address
  std::uint8_t prefix = 0;             // of `network`
  std::optional<std::uint16_t> port;   // none: every port
  Protocol protocol = Protocol::any;
  bool operator==(const NetworkRule&) const = default;
  // "tcp any", "any 10.0.0.0/8", "any 1.2.3.4/32 port 443", "any host example.com".
  std::string description() const;
};

// What the transparent proxy asks of the system: claim these outbound
// flows (included) except those (excluded, matched first).
struct TransparentProxyNetworkSettings {
  std::string tunnelRemoteAddress = "127.0.0.1";
  std::vector<NetworkRule> includedRules;
  std::vector<NetworkRule> excludedRules;

  // The included TCP and UDP rules; excluded: the plan's hosts, the nine
  // fixed networks, the plan's routes, the upstream servers (port 53: all
  // ports). "invalidBypassPolicy" / "upstreamEndpointResolution" for an
  // address that does not parse.
  static kit::Result<TransparentProxyNetworkSettings> make(const kit::BypassNetworkSettingsPlan& plan,
                                                           const std::vector<UpstreamExclusion>& upstream);
  bool operator==(const TransparentProxyNetworkSettings&) const = default;
};

// How the settings become one nftables table: flows of the output hook that
// match an included rule and no excluded one get `claimMark`; the mark routes
// them to the local table, where TPROXY hands them to the provider's ports.
// Sockets of the provider's group (`providerGid`) are never claimed.
struct NftablesLayout {
  std::string table = "corvane_transparent";
  std::uint32_t claimMark = 0x2c5;
  std::uint32_t providerGid = 0;
  std::uint16_t tcpPort = 0;
  std::uint16_t udpPort = 0;
  bool ipv6 = true;
  // Excluded host names as their addresses now (the kernel matches addresses).
  std::vector<std::pair<std::string, std::vector<std::string>>> resolvedHosts;
};

// The `nft -f` script: deletes any table of that name, then adds it.
std::string render_nftables(const TransparentProxyNetworkSettings& settings, const NftablesLayout& layout);
// The script that removes the table.
std::string render_nftables_removal(const NftablesLayout& layout);

}  // namespace corvane::transparent
