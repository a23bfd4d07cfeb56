/*
 * Tells from the system's interface list whether a network is usable, and formats numbers for log
 * lines.
 */
#include "desktop/model/lifecycle/network_path.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdio>

namespace app {

bool system_network_path_satisfied() {
  ifaddrs* list = nullptr;
  // A list that cannot be read counts as no network.
  if (::getifaddrs(&list) != 0) return false;
  bool satisfied = false;
  for (auto* entry = list; entry && !satisfied; entry = entry->ifa_next) {
    // An interface may come without an address, and reading its family would then dereference
    // null.
    if (!entry->ifa_addr) continue;
    const auto family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const auto flags = entry->ifa_flags;
    satisfied = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
  }
  ::freeifaddrs(list);
  return satisfied;
}

std::string fixed_text(double value, int precision) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", precision, value);
  return buffer;
}

}  // namespace app
