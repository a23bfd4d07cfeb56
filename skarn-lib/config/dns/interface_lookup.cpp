/*
 * Answers interface questions from the operating system. A lookup by name resolves the index first
 * and then collects addresses from the getifaddrs list. The search for the outbound interface
 * settles on a name, by the kernel's route choice or by a scan of the list, and hands it to the
 * same lookup by name. No results are kept between calls, so each answer reflects the machine at
 * that moment.
 */
#include "skarn-lib/config/dns/interface_lookup.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace skarn::config {

namespace {

namespace asio_ip = boost::asio::ip;

// The socket structure holds the address in network byte order, while this address_v4 constructor
// takes a host order integer.
asio_ip::address_v4 v4_of(const sockaddr* sa) {
  auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  return asio_ip::address_v4(ntohl(in->sin_addr.s_addr));
}

// The bytes are copied in network order, as address_v6 expects. The scope id is not carried over.
asio_ip::address_v6 v6_of(const sockaddr* sa) {
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  std::array<unsigned char, 16> bytes{};
  std::memcpy(bytes.data(), &in6->sin6_addr, 16);
  return asio_ip::address_v6(bytes);
}

// Fills the first usable address of each family from the interface list.
void fill_addresses(OutboundInterface& iface) {
  ifaddrs* list = nullptr;
  // On failure the interface keeps its name and index but has no addresses.
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // The list has one entry per address, so a name can come up several times; an entry may also
    // have no address at all.
    if (it->ifa_addr == nullptr || iface.name != it->ifa_name) continue;
    if (it->ifa_addr->sa_family == AF_INET && !iface.addr_v4) {
      iface.addr_v4 = v4_of(it->ifa_addr);
      if (it->ifa_netmask) iface.netmask_v4 = v4_of(it->ifa_netmask);
      // The flag must be tested first, because on Linux the broadcast field shares storage with
      // the peer address of point-to-point links.
      if ((it->ifa_flags & IFF_BROADCAST) && it->ifa_broadaddr)
        iface.broadcast_v4 = v4_of(it->ifa_broadaddr);
    } else if (it->ifa_addr->sa_family == AF_INET6 && !iface.addr_v6) {
      auto addr = v6_of(it->ifa_addr);
      // Leaves addr_v6 unset, so a later entry with a wider scope can still fill it.
      if (addr.is_link_local()) continue;
      iface.addr_v6 = addr;
      if (it->ifa_netmask) iface.netmask_v6 = v6_of(it->ifa_netmask);
    }
  }
  freeifaddrs(list);
}

class SystemInterfaceLookup final : public InterfaceLookup {
 public:
  std::optional<OutboundInterface> find_interface(std::string_view name) const override {
    std::string owned(name);
    // IF_NAMESIZE counts the terminating NUL, so a name of that length cannot exist. An embedded
    // NUL would cut the C string short and could match a different interface.
    if (owned.empty() || owned.size() >= IF_NAMESIZE || owned.find('\0') != std::string::npos)
      return std::nullopt;
    unsigned index = if_nametoindex(owned.c_str());
    if (index == 0) return std::nullopt;
    OutboundInterface iface;
    iface.name = std::move(owned);
    iface.index = index;
    fill_addresses(iface);
    return iface;
  }

  // The interface holding the source address the kernel would use towards
  // a public resolver (no packet is sent); failing that, the first interface
  // that is up, not loopback and has an IPv4 address.
  std::optional<OutboundInterface> outbound_interface() const override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> chosen;
    if (auto source = kernel_source_v4()) {
      for (ifaddrs* it = list; it != nullptr && !chosen; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        if (it->ifa_flags & IFF_LOOPBACK) continue;
        // The name is copied into a string, so it survives the freeing of the list.
        if (v4_of(it->ifa_addr) == *source) chosen = it->ifa_name;
      }
    }
    for (ifaddrs* it = list; it != nullptr && !chosen; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
      if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
      chosen = it->ifa_name;
    }
    freeifaddrs(list);
    if (!chosen) return std::nullopt;
    return find_interface(*chosen);
  }

 private:
  static std::optional<asio_ip::address_v4> kernel_source_v4() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(53);
    probe.sin_addr.s_addr = htonl(0x01010101);  // 1.1.1.1
    std::optional<asio_ip::address_v4> source;
    // Connecting a datagram socket makes the kernel pick a route and a source address, which
    // getsockname then reads back. With no route the connect fails and the result stays empty.
    if (connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof(probe)) == 0) {
      sockaddr_in local{};
      socklen_t len = sizeof(local);
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0)
        source = v4_of(reinterpret_cast<sockaddr*>(&local));
    }
    close(fd);
    return source;
  }
};

}  // namespace

const InterfaceLookup& system_interface_lookup() {
  static const SystemInterfaceLookup lookup;
  return lookup;
}

}  // namespace skarn::config
