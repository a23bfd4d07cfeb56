#include "skarn-lib/proxy/net/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <span>

#include "skarn-lib/proxy/net/socket_helpers.h"
#include "skarn-lib/common/log.h"

namespace skarn::net {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kInterfacesLog = "skarn::app::net";

constexpr std::array<std::string_view, 11> kVirtualPrefixes = {
    "utun", "bridge", "vmenet", "feth", "awdl", "llw", "ap", "gif", "stf", "lo", "anpi"};
constexpr std::array<std::string_view, 3> kPreferredPrefixes = {"en", "pdp_ip", "Tailscale"};

bool starts_with_any(std::string_view name, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

// True when the first `bits` bits of `a` equal those of `prefix`.
template <std::size_t N>
bool in_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& prefix,
               unsigned bits) {
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((prefix[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool in_v6(const ip::address_v6& a, std::string_view prefix, unsigned bits) {
  return in_prefix(a.to_bytes(), ip::make_address_v6(std::string(prefix)).to_bytes(), bits);
}
bool in_v4(const ip::address_v4& a, std::string_view prefix, unsigned bits) {
  return in_prefix(a.to_bytes(), ip::make_address_v4(std::string(prefix)).to_bytes(), bits);
}

bool is_documentation_v6(const ip::address_v6& a) {
  return in_v6(a, "2001:db8::", 32) || in_v6(a, "3fff::", 20);
}

// The globally reachable test of the interface list (special-purpose
// registry ranges excluded, with their reachable exceptions).
bool is_globally_reachable_v6(const ip::address_v6& a) {
  if (a.is_unspecified() || a.is_loopback() || a.is_v4_mapped()) return false;
  if (in_v6(a, "64:ff9b:1::", 48) || in_v6(a, "100::", 64) || in_v6(a, "2002::", 16) ||
      is_documentation_v6(a) || in_v6(a, "5f00::", 16) || in_v6(a, "fe80::", 10)) {
    return false;
  }
  if (in_v6(a, "2001::", 23)) {
    const bool reachable = a == ip::make_address_v6("2001:1::1") ||
                           a == ip::make_address_v6("2001:1::2") || in_v6(a, "2001:3::", 32) ||
                           in_v6(a, "2001:4:112::", 48) || in_v6(a, "2001:20::", 28) ||
                           in_v6(a, "2001:30::", 28);
    return reachable;
  }
  return true;
}

std::uint32_t index_of(const char* name) { return ::if_nametoindex(name); }

std::string mac_text(const unsigned char* bytes, int len) {
  std::string out;
  for (int i = 0; i < len; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::optional<ip::address> sockaddr_ip(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return ip::address_v6(b, in6->sin6_scope_id);
  }
  return std::nullopt;
}

// The probe's DNS port as a socket address in `ss`; returns its length.
socklen_t probe_sockaddr(const ip::address& probe, sockaddr_storage& ss) {
  if (probe.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(53);
    in->sin_addr.s_addr = htonl(probe.to_v4().to_uint());
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(53);
  const auto b = probe.to_v6().to_bytes();
  std::memcpy(&in6->sin6_addr, b.data(), 16);
  return sizeof(sockaddr_in6);
}

// The kernel's source address towards one probe (a connected UDP socket
// sends nothing).
std::optional<ip::address> source_towards(const ip::address& probe) {
  const int family = probe.is_v4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_storage ss{};
  const socklen_t len = probe_sockaddr(probe, ss);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  } while (rc != 0 && errno == EINTR);
  std::optional<ip::address> out;
  if (rc == 0) {
    sockaddr_storage local{};
    socklen_t llen = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
      out = sockaddr_ip(reinterpret_cast<sockaddr*>(&local));
    }
  }
  ::close(fd);
  return out;
}

const ip::address& probe_v4() {
  static const ip::address a = ip::make_address("1.1.1.1");
  return a;
}
const ip::address& probe_v6() {
  static const ip::address a = ip::make_address("2606:4700:4700::1111");
  return a;
}

std::vector<ip::address> system_source_addresses() {
  std::vector<ip::address> out;
  if (auto v4 = source_towards(probe_v4())) {
    if (!v4->to_v4().is_unspecified() && !v4->to_v4().is_loopback()) out.push_back(*v4);
  }
  if (auto v6 = source_towards(probe_v6())) {
    if (!v6->to_v6().is_unspecified() && !v6->to_v6().is_loopback()) out.push_back(*v6);
  }
  return out;
}

bool system_reaches_probe(const OutboundInterface& iface, bool family_v4) {
  const auto& probe = family_v4 ? probe_v4() : probe_v6();
  const int family = family_v4 ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (bind_to_interface(fd, iface, family).ok()) {
    sockaddr_storage ss{};
    const socklen_t len = probe_sockaddr(probe, ss);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  }
  ::close(fd);
  return ok;
}

std::int64_t millis_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

std::size_t preferred_rank(const std::string& name) {
  for (std::size_t i = 0; i < kPreferredPrefixes.size(); ++i) {
    if (name.starts_with(kPreferredPrefixes[i])) return i;
  }
  return kPreferredPrefixes.size();
}

}  // namespace

bool in_tunnel_ranges(const ip::address& a) {
  if (a.is_v4()) return in_v4(a.to_v4(), "198.18.0.0", 15);
  return in_v6(a.to_v6(), "fd00:a37e::", 32);
}

bool is_never_bound(const ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback() || in_v4(a.to_v4(), "100.64.0.0", 10);
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return is_never_bound(ip::make_address_v4(ip::v4_mapped, v6));
  return v6.is_loopback() || in_v6(v6, "fd7a:115c:a1e0::", 48);
}

bool is_acceptable_v4(const ip::address_v4& a) {
  return !a.is_unspecified() && !a.is_loopback() && !in_v4(a, "169.254.0.0", 16);
}

bool is_acceptable_v6(const ip::address_v6& a) {
  return in_v6(a, "fc00::", 7) || is_globally_reachable_v6(a);
}

bool is_global_unicast_v6(const ip::address_v6& a) {
  return !(a.is_multicast() || a.is_unspecified() || a.is_loopback() || in_v6(a, "fc00::", 7) ||
           in_v6(a, "fe80::", 10) || is_documentation_v6(a) || in_v6(a, "2001:2::", 48));
}

Result<std::vector<InterfaceRecord>> platform_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return SkarnError::io_errno(errno, "getifaddrs");
  std::vector<InterfaceRecord> out;
  auto record_for = [&](const char* name) -> InterfaceRecord& {
    for (auto& r : out) {
      if (r.name == name) return r;
    }
    out.push_back(InterfaceRecord{.name = name, .index = index_of(name)});
    return out.back();
  };
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    auto& rec = record_for(it->ifa_name);
    if (it->ifa_flags & IFF_LOOPBACK) rec.loopback = true;
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      if (ll->sll_halen > 0) rec.mac_addr = mac_text(ll->sll_addr, ll->sll_halen);
      continue;
    }
    auto addr = sockaddr_ip(it->ifa_addr);
    if (!addr) continue;
    InterfaceAddress a{.addr = *addr};
    a.netmask = sockaddr_ip(it->ifa_netmask);
    a.broadcast = sockaddr_ip(it->ifa_ifu.ifu_broadaddr);
    rec.addresses.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

OutboundInterface to_outbound_interface(const InterfaceRecord& record) {
  OutboundInterface out;
  out.name = record.name;
  out.index = record.index;
  out.mac_addr = record.mac_addr;
  for (const auto& a : record.addresses) {
    if (out.addr_v4 && out.addr_v6) break;
    log::trace(kInterfacesLog, "inspect interface address: {} on {}", a.addr.to_string(), record.name);
    if (a.addr.is_v4()) {
      if (!is_acceptable_v4(a.addr.to_v4())) continue;
      out.addr_v4 = a.addr.to_v4();
      out.netmask_v4 = a.netmask && a.netmask->is_v4() ? std::optional(a.netmask->to_v4()) : std::nullopt;
      out.broadcast_v4 =
          a.broadcast && a.broadcast->is_v4() ? std::optional(a.broadcast->to_v4()) : std::nullopt;
    } else {
      if (!is_acceptable_v6(a.addr.to_v6())) continue;
      out.addr_v6 = a.addr.to_v6();
      out.netmask_v6 = a.netmask && a.netmask->is_v6() ? std::optional(a.netmask->to_v6()) : std::nullopt;
      out.broadcast_v6 =
          a.broadcast && a.broadcast->is_v6() ? std::optional(a.broadcast->to_v6()) : std::nullopt;
    }
  }
  return out;
}

namespace {

struct OwnTunInterfaces {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
};
OwnTunInterfaces& own_tun_interfaces() {
  static OwnTunInterfaces own;
  return own;
}
bool is_own_tun_interface(std::string_view name) {
  auto& own = own_tun_interfaces();
  std::lock_guard lock(own.mutex);
  return own.names.contains(name);
}

}  // namespace

void add_own_tun_interface(std::string name) {
  auto& own = own_tun_interfaces();
  std::lock_guard lock(own.mutex);
  own.names.insert(std::move(name));
}

void remove_own_tun_interface(const std::string& name) {
  auto& own = own_tun_interfaces();
  std::lock_guard lock(own.mutex);
  own.names.erase(name);
}

std::vector<OutboundInterface> list_interfaces(const std::vector<InterfaceRecord>& records) {
  std::vector<OutboundInterface> out;
  for (const auto& r : records) {
    if (r.loopback || starts_with_any(r.name, kVirtualPrefixes) || is_own_tun_interface(r.name)) continue;
    auto iface = to_outbound_interface(r);
    if (iface.addr_v4 || iface.addr_v6) out.push_back(std::move(iface));
  }
  return out;
}

std::vector<OutboundInterface> list_interfaces() {
  auto records = platform_interfaces();
  if (!records) return {};
  return list_interfaces(*records);
}

const SelectionPlatform& system_selection_platform() {
  static const SelectionPlatform platform{platform_interfaces, system_source_addresses,
                                          system_reaches_probe};
  return platform;
}

bool ranks_before(const OutboundInterface& a, const OutboundInterface& b) {
  const auto ra = preferred_rank(a.name), rb = preferred_rank(b.name);
  if (ra != rb) return ra < rb;
  if (a.addr_v4.has_value() != b.addr_v4.has_value()) return a.addr_v4.has_value();
  if (a.addr_v6.has_value() != b.addr_v6.has_value()) return a.addr_v6.has_value();
  if (a.addr_v6 && b.addr_v6) {
    const bool ga = is_global_unicast_v6(*a.addr_v6), gb = is_global_unicast_v6(*b.addr_v6);
    if (ga != gb) return ga;
  }
  return a.index < b.index;
}

std::optional<OutboundInterface> select_outbound_interface(
    const std::optional<OutboundInterface>& hint, const SelectionPlatform& platform) {
  const auto start = std::chrono::steady_clock::now();
  auto records = platform.records();
  if (!records) return std::nullopt;

  for (const auto& source : platform.source_addresses()) {
    for (const auto& r : *records) {
      if (r.loopback || r.addresses.empty() || is_own_tun_interface(r.name)) continue;
      if (r.name.starts_with("utun") &&
          std::any_of(r.addresses.begin(), r.addresses.end(),
                      [](const InterfaceAddress& a) { return in_tunnel_ranges(a.addr); })) {
        continue;
      }
      const bool holds = std::any_of(r.addresses.begin(), r.addresses.end(), [&](const InterfaceAddress& a) {
        if (a.addr.is_v4() != source.is_v4()) return false;
        if (a.addr.is_v4()) return a.addr == source;
        return a.addr.to_v6().to_bytes() == source.to_v6().to_bytes();
      });
      if (!holds) continue;
      auto iface = to_outbound_interface(r);
      log::trace(kInterfacesLog, "kernel-selected outbound interface: {}, took: {}ms", display(iface),
                 millis_since(start));
      return iface;
    }
  }

  auto all = list_interfaces(*records);
  std::vector<OutboundInterface> reaching;
  for (const auto& iface : all) {
    const bool ok = (iface.addr_v4 && platform.reaches_probe(iface, true)) ||
                    (iface.addr_v6 && platform.reaches_probe(iface, false));
    if (ok) reaching.push_back(iface);
  }
  auto& candidates = reaching.empty() ? all : reaching;

  std::optional<OutboundInterface> choice;
  if (hint) {
    for (const auto& c : candidates) {
      if (c.name == hint->name && c.index == hint->index) {
        choice = c;
        break;
      }
    }
  }
  if (!choice && !candidates.empty()) {
    std::stable_sort(candidates.begin(), candidates.end(), ranks_before);
    choice = candidates.front();
  }
  log::trace(kInterfacesLog, "fallback outbound interface: {}, took: {}ms", display(choice),
             millis_since(start));
  return choice;
}

std::optional<OutboundInterface> get_outbound_interface() {
  return select_outbound_interface(std::nullopt);
}

std::optional<OutboundInterface> find_interface(std::string_view name) {
  const auto start = std::chrono::steady_clock::now();
  auto records = platform_interfaces();
  if (!records) return std::nullopt;
  for (const auto& r : *records) {
    if (r.name == name) {
      auto iface = to_outbound_interface(r);
      log::trace(kInterfacesLog, "found interface by name: {}, took: {}ms", display(iface),
                 millis_since(start));
      return iface;
    }
  }
  return std::nullopt;
}

std::optional<OutboundInterface> find_interface_by_index(const std::vector<InterfaceRecord>& records,
                                                         std::uint32_t index) {
  for (const auto& r : records) {
    if (r.index == index) return to_outbound_interface(r);
  }
  return std::nullopt;
}

std::string display(const std::optional<OutboundInterface>& iface) {
  if (!iface) return "None";
  return session::debug_string(*iface);
}

}  // namespace skarn::net
