/*
 * Decides which peers may use a proxy offered on the local network and which destinations it may
 * reach for them. IPv4 addresses, mapped ones included, are brought to one host-order number and
 * compared with network ranges; other IPv6 addresses are judged by their bytes. The machine's own
 * addresses are gathered as text and compared with a destination in that same form.
 */
#include "desktop/model/support/lan_proxy_access.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>

#include <cstring>

namespace app {
namespace {

// An IPv4 address in host order, also from an IPv4-mapped IPv6 one.
bool access_ipv4(const sockaddr_storage& a, std::uint32_t& out) {
  if (a.ss_family == AF_INET) {
    out = ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr);
    return true;
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      // A mapped address, ::ffff:a.b.c.d, carries the IPv4 part in its last four bytes, in network
      // order.
      std::memcpy(&out, v6.s6_addr + 12, 4);
      out = ntohl(out);
      return true;
    }
  }
  return false;
}

bool access_in(std::uint32_t ip, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ip & mask) == (net & mask);
}

constexpr std::uint32_t access_v4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

}  // namespace

std::vector<std::string> LanProxyAccess::ownAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failure gives an empty list, the same as a machine without addresses.
  if (::getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    // An interface may have no address, so the pointer is checked before its family is read.
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    sockaddr_storage s{};
    // Copies just the size that belongs to the family; the rest stays zero.
    std::memcpy(&s, i->ifa_addr, i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    out.push_back(text(s));
  }
  ::freeifaddrs(list);
  return out;
}

std::string LanProxyAccess::text(const sockaddr_storage& a) {
  std::uint32_t v4 = 0;
  char buf[INET6_ADDRSTRLEN] = {};
  // Mapped addresses come out in dotted form, so both spellings of one address compare equal.
  // Other families give an empty string.
  if (access_ipv4(a, v4)) {
    const std::uint32_t n = htonl(v4);
    ::inet_ntop(AF_INET, &n, buf, sizeof buf);
  } else if (a.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

bool LanProxyAccess::isAllowedPeer(const sockaddr_storage& peer) {
  std::uint32_t ip = 0;
  if (access_ipv4(peer, ip))
    return access_in(ip, access_v4(10, 0, 0, 0), 8) || access_in(ip, access_v4(172, 16, 0, 0), 12) ||
           access_in(ip, access_v4(192, 168, 0, 0), 16) || access_in(ip, access_v4(169, 254, 0, 0), 16) ||
           access_in(ip, access_v4(100, 64, 0, 0), 10) || access_in(ip, access_v4(127, 0, 0, 0), 8);
  if (peer.ss_family != AF_INET6) return false;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
  // The mask ignores the lowest bit, so 0xfc and 0xfd both match: the unique local range fc00::/7.
  return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) || (v6.s6_addr[0] & 0xfe) == 0xfc;
}

bool LanProxyAccess::isAllowedDestination(const sockaddr_storage& d, bool literal, const std::vector<std::string>& own,
                                          bool allowHost) {
  std::uint32_t ip = 0;
  if (access_ipv4(d, ip)) {
    if (ip == 0 || access_in(ip, access_v4(169, 254, 0, 0), 16) || ip == access_v4(255, 255, 255, 255)) return false;
    if (ip == access_v4(198, 18, 0, 1) || ip == access_v4(198, 18, 0, 2)) return false;
    if (literal && access_in(ip, access_v4(198, 18, 0, 0), 15)) return false;
    if (!allowHost && (access_in(ip, access_v4(127, 0, 0, 0), 8) || access_in(ip, 0, 8))) return false;
  } else if (d.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(d).sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_MULTICAST(&v6)) return false;
    if (!allowHost && IN6_IS_ADDR_LOOPBACK(&v6)) return false;
    // The tunnel's IPv6 network fd00:7f00::/64 and its own address there.
    constexpr unsigned char kTunnelNet[8] = {0xfd, 0x00, 0x7f, 0x00, 0, 0, 0, 0};
    if (std::memcmp(v6.s6_addr, kTunnelNet, 8) == 0) {
      // True for the host part ::1 within the tunnel network, which is refused even without
      // `literal`.
      const bool first = std::memcmp(v6.s6_addr + 8, "\0\0\0\0\0\0\0\x01", 8) == 0;
      if (literal || first) return false;
    }
  } else {
    return false;
  }
  if (allowHost) return true;
  const std::string t = text(d);
  for (const auto& o : own)
    if (o == t) return false;
  return true;
}

}  // namespace app
