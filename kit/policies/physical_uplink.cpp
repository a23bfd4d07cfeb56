/*
 * Finds the interface that carries the default route outside the tunnel and sums up its state in a
 * string. system() wraps the real route table, address list and index lookup in a Source; the
 * other two methods work through whatever Source they get. A caller passes the uplink found by
 * currentPhysicalUplink to pathSignature and can compare signatures to notice a change.
 */
#include "kit/policies/physical_uplink.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace kit {

PhysicalUplinkDetector::Source PhysicalUplinkDetector::system() {
  Source s;
  s.routeTable = [] {
    std::ifstream in("/proc/net/route");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  s.addresses = [] {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* a = list; a; a = a->ifa_next) {
      // getifaddrs can list an interface with a null address, so that test must come before
      // sa_family is read.
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof(text));
      out.push_back({a->ifa_name, text, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_LOOPBACK) != 0});
    }
    ::freeifaddrs(list);
    return out;
  };
  s.index = [](const std::string& name) { return static_cast<std::uint32_t>(::if_nametoindex(name.c_str())); };
  return s;
}

std::optional<PhysicalUplink> PhysicalUplinkDetector::currentPhysicalUplink(const Source& source,
                                                                            const std::vector<std::string>& excluded) {
  for (const auto& iface : LANAddressResolver::defaultRouteInterfaces(source.routeTable())) {
    if (std::find(excluded.begin(), excluded.end(), iface) != excluded.end()) continue;
    const auto index = source.index(iface);
    // Index 0 means the system knows no interface of that name, so the next default route is
    // tried.
    if (index == 0) continue;
    return PhysicalUplink{iface, index};
  }
  return std::nullopt;
}

std::string PhysicalUplinkDetector::pathSignature(const Source& source, const std::optional<PhysicalUplink>& uplink) {
  if (!uplink) return "none";
  std::vector<std::string> addresses;
  for (const auto& a : source.addresses())
    if (a.interface == uplink->name && a.isUp) addresses.push_back(a.address);
  // Sorting keeps the signature the same when the system lists the same addresses in another
  // order.
  std::sort(addresses.begin(), addresses.end());
  std::string out = uplink->name + "#" + std::to_string(uplink->index) + "|";
  for (std::size_t i = 0; i < addresses.size(); ++i) out += (i ? "," : "") + addresses[i];
  return out;
}

}  // namespace kit
