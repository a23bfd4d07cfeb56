/*
 * Turns a proxy profile and a bypass plan into the text of an nftables ruleset, without touching
 * the kernel itself. The profile's YAML yields the literal endpoints of its proxy servers; these
 * and the plan become lists of excluded and included rules, and the renderer writes them out for a
 * given layout. Order carries the meaning: exclusions are written as early returns, so a flow
 * reaches the marking rules only if none of them matched. Addresses from routes and upstreams are
 * parsed before they become rules, because the renderer pastes them in as plain text.
 */
#include "transparent-proxy/network_settings.h"

#include <arpa/inet.h>

#include <algorithm>

#include <sstream>

#include "skarn-lib/config/yaml/merge.h"
#include "skarn-lib/config/yaml/parser.h"

namespace corvane::transparent {
namespace {

bool is_ipv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}
bool is_ipv6(const std::string& text) {
  in6_addr a{};
  return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

kit::Error upstream_error(const std::string& why) { return kit::make_error("upstreamEndpointResolution", why); }

// "any" is only fit for descriptions; nft_match handles that case itself and never writes the word
// into a rule.
const char* l4(NetworkRule::Protocol p) {
  switch (p) {
    case NetworkRule::Protocol::tcp: return "tcp";
    case NetworkRule::Protocol::udp: return "udp";
    case NetworkRule::Protocol::any: break;
  }
  return "any";
}

}  // namespace

// Only servers given as literal addresses produce an exclusion. A profile without a proxies list
// gives an empty result, not an error, while invalid YAML or an unusable port on a literal address
// fails the whole call.
kit::Result<std::vector<UpstreamExclusion>> resolve_upstream_exclusions(std::string_view profileYAML) {
  namespace y = skarn::config::yaml;
  auto parsed = y::parse_document(profileYAML);
  if (!parsed.ok()) return upstream_error("The profile is not valid YAML: " + parsed.error().display());
  auto root = std::move(parsed).value();
  // Merging must come before the lookups below, since a proxy may get its server or port from an
  // anchor.
  if (auto merged = y::apply_merge_keys(root); !merged.ok())
    return upstream_error("The profile's anchors cannot be merged: " + merged.error().display());
  const auto& top = root.untagged();
  std::vector<UpstreamExclusion> out;
  if (!top.is_mapping()) return out;
  const auto* proxies = top.find("proxies");
  if (!proxies || !proxies->untagged().is_sequence()) return out;
  for (const auto& item : proxies->untagged().items()) {
    const auto& p = item.untagged();
    if (!p.is_mapping()) continue;
    const auto* server = p.find("server");
    const auto* port = p.find("port");
    if (!server || !port || !server->untagged().is_scalar()) continue;
    std::string host = server->untagged().text();
    // inet_pton rejects brackets, so "[2001:db8::1]" has to become "2001:db8::1" first.
    if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const bool v4 = is_ipv4(host), v6 = !v4 && is_ipv6(host);
    // A host name is skipped before its port is looked at, so a bad port there raises no error.
    if (!v4 && !v6) continue;
    auto value = port->untagged().as_u64();
    if (!value) {
      // A quoted port.
      try {
        value = std::stoull(port->untagged().text());
      } catch (...) {
        value.reset();
      }
    }
    // The range check has to precede the cast to 16 bits, where 65537 would turn into port 1.
    if (!value || *value == 0 || *value > 65535)
      return upstream_error("The proxy server " + host + " has no usable port.");
    UpstreamExclusion e{host, static_cast<std::uint16_t>(*value), v6};
    // Several proxies often share one endpoint; one exclusion is enough for them.
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  }
  return out;
}

std::string NetworkRule::description() const {
  std::string s = l4(protocol);
  if (host) s += " host " + *host;
  if (network) s += " " + *network + "/" + std::to_string(prefix);
  if (port) s += " port " + std::to_string(*port);
  return s;
}

kit::Result<TransparentProxyNetworkSettings> TransparentProxyNetworkSettings::make(
    const kit::BypassNetworkSettingsPlan& plan, const std::vector<UpstreamExclusion>& upstream) {
  TransparentProxyNetworkSettings s;
  NetworkRule tcp, udp;
  tcp.protocol = NetworkRule::Protocol::tcp;
  udp.protocol = NetworkRule::Protocol::udp;
  // With neither network nor port, these two rules match every TCP and UDP flow that no exclusion
  // has returned.
  s.includedRules = {tcp, udp};
  auto net = [](std::string address, std::uint8_t prefix) {
    NetworkRule r;
    r.network = std::move(address);
    r.prefix = prefix;
    return r;
  };
  for (const auto& host : plan.excludedDomains) {
    NetworkRule r;
    r.host = host;
    s.excludedRules.push_back(r);
  }
  // Loopback, private, link-local and shared address space stays with the system whatever the plan
  // says.
  for (auto [a, p] : {std::pair{"127.0.0.0", 8}, {"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16},
                      {"169.254.0.0", 16}, {"100.64.0.0", 10}})
    s.excludedRules.push_back(net(a, static_cast<std::uint8_t>(p)));
  for (auto [a, p] : {std::pair{"::1", 128}, {"fe80::", 10}, {"fc00::", 7}})
    s.excludedRules.push_back(net(a, static_cast<std::uint8_t>(p)));
  for (const auto& route : plan.ipv4ExcludedRoutes) {
    auto prefix = kit::ipv4_prefix_from_mask(route.subnetMask);
    // One malformed route fails the whole result, so settings never come out with a bypass
    // silently missing.
    if (!is_ipv4(route.destinationAddress) || !prefix)
      return kit::make_error("invalidBypassPolicy",
                             "The bypass route " + route.destinationAddress + "/" + route.subnetMask + " does not parse.");
    s.excludedRules.push_back(net(route.destinationAddress, static_cast<std::uint8_t>(*prefix)));
  }
  for (const auto& route : plan.ipv6ExcludedRoutes) {
    if (!is_ipv6(route.destinationAddress) || route.networkPrefixLength > 128)
      return kit::make_error("invalidBypassPolicy", "The bypass route " + route.destinationAddress + " does not parse.");
    s.excludedRules.push_back(net(route.destinationAddress, route.networkPrefixLength));
  }
  for (const auto& u : upstream) {
    if (u.ipv6 ? !is_ipv6(u.host) : !is_ipv4(u.host))
      return upstream_error("The proxy server address " + u.host + " does not parse.");
    if (u.port == 0) return upstream_error("The proxy server " + u.host + " has port 0.");
    auto r = net(u.host, u.ipv6 ? 128 : 32);
    // Normally just the proxy's own port is excluded, so other services at that address are still
    // claimed. For port 53 the rule keeps no port and covers the whole address.
    if (u.port != 53) r.port = u.port;
    s.excludedRules.push_back(r);
  }
  return s;
}

namespace {

std::string nft_match(const NetworkRule& r, bool v6) {
  std::string m;
  if (r.network) m += std::string(v6 ? "ip6" : "ip") + " daddr " + *r.network + "/" + std::to_string(r.prefix) + " ";
  if (r.port) {
    // "th dport" reads the port of either transport; the chain has already returned everything but
    // TCP and UDP.
    if (r.protocol == NetworkRule::Protocol::any) m += "th dport " + std::to_string(*r.port) + " ";
    else m += std::string(l4(r.protocol)) + " dport " + std::to_string(*r.port) + " ";
  } else if (r.protocol != NetworkRule::Protocol::any) {
    m += std::string("meta l4proto ") + l4(r.protocol) + " ";
  }
  return m;
}

}  // namespace

std::string render_nftables(const TransparentProxyNetworkSettings& settings, const NftablesLayout& layout) {
  std::ostringstream o;
  const std::string mark = std::to_string(layout.claimMark);
  // Declaring the table first lets the delete succeed even when none exists. nft -f applies a file
  // as one transaction, so the old rules are replaced without a gap.
  o << "table inet " << layout.table << " {}\n";
  o << "delete table inet " << layout.table << "\n";
  o << "table inet " << layout.table << " {\n";
  // A chain of type route makes the kernel look up the route again when the mark changes, which is
  // how a marked packet reaches the local routing table.
  o << "  chain output {\n    type route hook output priority mangle; policy accept;\n";
  // The provider's own sockets (the engine's upstream connections, direct
  // relays, the answers of claimed flows) are never claimed.
  o << "    meta skgid " << layout.providerGid << " return\n";
  o << "    meta l4proto != { tcp, udp } return\n";
  // The system's lookups go to the engine's DNS whatever the resolver: one
  // on the local network or a loopback stub would be returned just below.
  for (const char* proto : {"udp", "tcp"})
    o << "    " << (layout.ipv6 ? "" : "meta nfproto ipv4 ") << proto << " dport 53 meta mark set " << mark
      << " return\n";
  o << "    fib daddr type { local, broadcast, multicast } return\n";
  for (const auto& r : settings.excludedRules) {
    if (r.host) {
      for (const auto& [host, addresses] : layout.resolvedHosts) {
        // Names are compared exactly, and a host without an entry in resolvedHosts produces no
        // rule.
        if (host != *r.host) continue;
        for (const auto& a : addresses) {
          const bool v6 = a.find(':') != std::string::npos;
          if (v6 && !layout.ipv6) continue;
          o << "    " << (v6 ? "ip6" : "ip") << " daddr " << a << " return\n";
        }
      }
      continue;
    }
    const bool v6 = r.network && r.network->find(':') != std::string::npos;
    if (v6 && !layout.ipv6) continue;
    o << "    " << nft_match(r, v6) << "return\n";
  }
  for (const auto& r : settings.includedRules) {
    // An included rule names no address family, so without this prefix it would also mark IPv6
    // flows when IPv6 is off.
    if (!layout.ipv6) o << "    meta nfproto ipv4 ";
    else o << "    ";
    o << nft_match(r, false) << "meta mark set " << mark << "\n";
  }
  o << "  }\n";
  o << "  chain prerouting {\n    type filter hook prerouting priority mangle; policy accept;\n";
  // Marked packets come back in through loopback and pass this hook; all other incoming traffic
  // leaves the chain here, before TPROXY.
  o << "    meta mark != " << mark << " return\n";
  o << "    meta nfproto ipv4 meta l4proto tcp tproxy ip to 127.0.0.1:" << layout.tcpPort << " accept\n";
  o << "    meta nfproto ipv4 meta l4proto udp tproxy ip to 127.0.0.1:" << layout.udpPort << " accept\n";
  if (layout.ipv6) {
    o << "    meta nfproto ipv6 meta l4proto tcp tproxy ip6 to [::1]:" << layout.tcpPort << " accept\n";
    o << "    meta nfproto ipv6 meta l4proto udp tproxy ip6 to [::1]:" << layout.udpPort << " accept\n";
  }
  o << "  }\n}\n";
  return o.str();
}

// The same declare-then-delete pair as in render_nftables, so removal also succeeds when the table
// is already gone.
std::string render_nftables_removal(const NftablesLayout& layout) {
  return "table inet " + layout.table + " {}\ndelete table inet " + layout.table + "\n";
}

}  // namespace corvane::transparent
