/*
 * Builds plain-value descriptions of the tunnel's network settings and reads the system's DNS
 * resolvers. A bypass policy is validated and turned into excluded routes and domains; that result
 * and the tunnel configuration then give the packet tunnel plan. The mask helpers convert between
 * prefix lengths and dotted masks, because the IPv4 routes carry masks while the IPv6 routes carry
 * prefix lengths. The resolver functions work on text passed in, apart from the one that reads the
 * file.
 */
#include "kit/policies/network_settings_plan.h"

#include <arpa/inet.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kit {
namespace {

// Local networks that never go through the tunnel.
constexpr std::array<std::pair<const char*, unsigned>, 5> kLocalIPv4 = {{
    {"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"169.254.0.0", 16}, {"224.0.0.0", 4}}};
constexpr std::array<std::pair<const char*, unsigned>, 2> kLocalIPv6 = {{{"fe80::", 10}, {"ff00::", 8}}};

std::pair<std::string, unsigned> split_network(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return {text, 0};
  return {text.substr(0, slash), static_cast<unsigned>(std::atoi(text.c_str() + slash + 1))};
}

}  // namespace

std::optional<std::string> ipv4_mask_from_prefix(unsigned prefix) {
  if (prefix > 32) return std::nullopt;
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. For 20 the shift is
  // 12, giving 0xFFFFF000, or 255.255.240.0.
  const std::uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
  return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 255) + "." + std::to_string((mask >> 8) & 255) +
         "." + std::to_string(mask & 255);
}

std::optional<unsigned> ipv4_prefix_from_mask(std::string_view mask) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(mask).c_str(), &a) != 1) return std::nullopt;
  const std::uint32_t bits = ntohl(a.s_addr);
  const unsigned prefix = static_cast<unsigned>(std::countl_one(bits));
  if (prefix < 32 && (bits << prefix) != 0) return std::nullopt;
  return prefix;
}

Result<BypassNetworkSettingsPlan> BypassNetworkSettingsPlan::make(const BypassPolicy& policy) {
  auto valid = policy.validated();
  if (!valid.ok()) return make_error("invalidBypassPolicy", valid.error().description);
  BypassNetworkSettingsPlan plan;
  for (const auto& [address, prefix] : kLocalIPv4) plan.ipv4ExcludedRoutes.push_back({address, *ipv4_mask_from_prefix(prefix)});
  for (const auto& [address, prefix] : kLocalIPv6)
    plan.ipv6ExcludedRoutes.push_back({address, static_cast<std::uint8_t>(prefix)});
  // Rules come from the validated copy, not the argument, and are appended after the local
  // networks. Duplicates are kept.
  for (const auto& rule : valid->rules) {
    switch (rule.kind) {
      case BypassRule::Kind::ipv4Network: {
        auto [address, prefix] = split_network(rule.destination);
        plan.ipv4ExcludedRoutes.push_back({address, *ipv4_mask_from_prefix(prefix)});
        break;
      }
      case BypassRule::Kind::ipv6Network: {
        auto [address, prefix] = split_network(rule.destination);
        plan.ipv6ExcludedRoutes.push_back({address, static_cast<std::uint8_t>(prefix)});
        break;
      }
      case BypassRule::Kind::domain: plan.excludedDomains.push_back(rule.destination); break;
    }
  }
  return plan;
}

PacketTunnelNetworkSettingsPlan PacketTunnelNetworkSettingsPlan::make(const TunnelConfiguration& configuration,
                                                                      const BypassNetworkSettingsPlan& bypass) {
  PacketTunnelNetworkSettingsPlan plan;
  plan.tunnelRemoteAddress = "127.0.0.1";
  plan.mtu = configuration.mtu;
  plan.ipv4Addresses = {configuration.ipv4Address};
  plan.ipv4SubnetMasks = {configuration.ipv4SubnetMask()};
  plan.ipv4IncludedRoutes = {{"0.0.0.0", "0.0.0.0"}};
  plan.ipv4ExcludedRoutes = bypass.ipv4ExcludedRoutes;
  // With IPv6 off, ipv6Addresses stays unset and the IPv6 exclusions in the bypass plan are left
  // out.
  if (configuration.ipv6Enabled) {
    plan.ipv6Addresses = std::vector<std::string>{configuration.ipv6Address};
    plan.ipv6NetworkPrefixLengths = {configuration.ipv6PrefixLength};
    plan.ipv6IncludedRoutes = {{"::", 0}};
    plan.ipv6ExcludedRoutes = bypass.ipv6ExcludedRoutes;
  }
  plan.dnsServers = configuration.packetFlowDNSServers();
  plan.dnsMatchDomains = {""};
  return plan;
}

bool PacketTunnelNetworkSettingsPlan::isVirtualOverlayRoute(std::string_view destinationAddress) {
  const std::string text(destinationAddress);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) & 0xFFFE0000u) == 0xC6120000u;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
    return v6.s6_addr[0] == 0xfd && v6.s6_addr[1] == 0x00 && v6.s6_addr[2] == 0xa3 && v6.s6_addr[3] == 0x7e;
  return false;
}

std::vector<SystemResolver> parseSystemResolvers(const std::string& resolvConfText) {
  std::istringstream lines(resolvConfText);
  std::string line;
  std::vector<SystemResolver> out;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string keyword, server;
    if (!(words >> keyword >> server) || keyword != "nameserver") continue;
    SystemResolver r;
    r.server = server;
    // "fe80::1%eth0" becomes "fe80::1", since inet_pton does not accept a zone; without a '%',
    // find returns npos and the whole text is kept.
    r.address = server.substr(0, server.find('%'));
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, r.address.c_str(), &v4) == 1) {
      r.loopback = (ntohl(v4.s_addr) >> 24) == 127;
    } else if (inet_pton(AF_INET6, r.address.c_str(), &v6) == 1) {
      r.ipv6 = true;
      r.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    } else {
      continue;  // the resolver library skips such a line too
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::string readSystemResolvConf(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  // When the file did not open, the insertion writes nothing and str() returns an empty string.
  text << in.rdbuf();
  return text.str();
}

std::string describeSystemResolvers(const std::string& resolvConfText,
                                    const std::function<std::string(const SystemResolver&)>& how) {
  std::string out;
  for (const auto& r : parseSystemResolvers(resolvConfText))
    out += (out.empty() ? "" : ",") + r.server + "(" + how(r) + ")";
  return out.empty() ? "none" : out;
}

}  // namespace kit
