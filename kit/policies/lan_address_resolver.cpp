/*
 * Picks the IPv4 address to show for this machine on its local network. primaryIPv4Address asks
 * two replaceable sources, one for interface addresses and one for the default route's interface,
 * then filters by address range. The default sources read the system; the parsing and range checks
 * are static and work on plain text, so they need no real network.
 */
#include "kit/policies/lan_address_resolver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <fstream>
#include <sstream>

namespace kit {
namespace {

// Returns an empty list when the system call fails, which ends as no address rather than an error.
std::vector<InterfaceAddress> system_interfaces() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* a = list; a; a = a->ifa_next) {
    // Entries can come without an address, so the null test must precede the family test. An
    // interface with several IPv4 addresses gives several entries.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (!::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
    out.push_back({a->ifa_name, text, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> system_default_route() {
  std::ifstream in("/proc/net/route");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return LANAddressResolver::defaultRouteInterface(text.str());
}

}  // namespace

LANAddressResolver::LANAddressResolver() : interfaces_(system_interfaces), default_route_(system_default_route) {}

// Text that is not a complete dotted address is refused.
bool LANAddressResolver::isLocalNetworkAddress(const std::string& dotted) {
  in_addr addr{};
  if (::inet_pton(AF_INET, dotted.c_str(), &addr) != 1) return false;
  const auto v = ntohl(addr.s_addr);
  return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1) || (v >> 16) == ((192u << 8) | 168) ||
         (v >> 16) == ((169u << 8) | 254);
}

std::vector<std::string> LANAddressResolver::defaultRouteInterfaces(const std::string& route_table) {
  std::vector<std::string> out;
  std::istringstream in(route_table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    // Both must be zero: a zero destination with a nonzero mask covers only part of the address
    // space. An interface with two default routes is listed twice.
    if (destination == "00000000" && mask == "00000000") out.push_back(iface);
  }
  return out;
}

std::optional<std::string> LANAddressResolver::defaultRouteInterface(const std::string& route_table) {
  auto all = defaultRouteInterfaces(route_table);
  if (all.empty()) return std::nullopt;
  return all.front();
}

// Both sources are asked anew on each call, so network changes are seen. If the route's interface
// has no usable address, such as a tunnel with a public one, the search falls back to the first
// usable address in list order.
std::optional<std::string> LANAddressResolver::primaryIPv4Address() const {
  const auto addresses = interfaces_();
  const auto route = default_route_();
  auto usable = [](const InterfaceAddress& a) { return a.isUp && !a.isLoopback && isLocalNetworkAddress(a.address); };
  if (route) {
    for (const auto& a : addresses)
      if (a.interface == *route && usable(a)) return a.address;
  }
  for (const auto& a : addresses)
    if (usable(a)) return a.address;
  return std::nullopt;
}

}  // namespace kit
