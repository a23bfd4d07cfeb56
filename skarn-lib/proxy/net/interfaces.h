#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/session/outbound_interface.h"

// The machine's network interfaces and the choice of the one outbound
// sockets leave through.
namespace skarn::net {

using session::OutboundInterface;

// One address of an interface record.
struct InterfaceAddress {
  boost::asio::ip::address addr;
  std::optional<boost::asio::ip::address> netmask;
  std::optional<boost::asio::ip::address> broadcast;  // IPv6: the destination address
};

// One system interface as the platform lists it.
struct InterfaceRecord {
  std::string name;
  std::vector<InterfaceAddress> addresses;
  std::optional<std::string> mac_addr;
  std::uint32_t index = 0;
  bool loopback = false;
};

// getifaddrs, grouped by name in the system's order; indexes from
// if_nametoindex.
Result<std::vector<InterfaceRecord>> platform_interfaces();

// The record as an OutboundInterface: the first acceptable IPv4 and IPv6
// addresses (a later acceptable one of a family replaces an earlier one until
// both families are held).
OutboundInterface to_outbound_interface(const InterfaceRecord& record);

// Usable physical interfaces: no loopback, no virtual-name prefixes, at least
// one usable address.
std::vector<OutboundInterface> list_interfaces(const std::vector<InterfaceRecord>& records);
std::vector<OutboundInterface> list_interfaces();

// What the selection asks of the machine; tests replace it.
struct SelectionPlatform {
  std::function<Result<std::vector<InterfaceRecord>>()> records;
  // The kernel's source addresses towards the route probes, IPv4 first.
  std::function<std::vector<boost::asio::ip::address>()> source_addresses;
  // Whether a socket bound to `iface` reaches the probe of `family_v4`'s family.
  std::function<bool(const OutboundInterface& iface, bool family_v4)> reaches_probe;
};
const SelectionPlatform& system_selection_platform();

// The kernel-selected interface, else the best ranked one; the hint wins the
// ranking when an interface with its name and index is still there.
std::optional<OutboundInterface> select_outbound_interface(
    const std::optional<OutboundInterface>& hint,
    const SelectionPlatform& platform = system_selection_platform());
std::optional<OutboundInterface> get_outbound_interface();

// The engine's own TUN interfaces (route-all points the kernel's choice at
// them): never listed or chosen as an outbound interface, since sockets
// bound there would loop back into the engine.
void add_own_tun_interface(std::string name);
void remove_own_tun_interface(const std::string& name);

// The ranking of the fallback step: true when `a` comes before `b`.
bool ranks_before(const OutboundInterface& a, const OutboundInterface& b);

// Any interface (loopback and virtual ones too) with exactly this name.
std::optional<OutboundInterface> find_interface(std::string_view name);
std::optional<OutboundInterface> find_interface_by_index(const std::vector<InterfaceRecord>& records,
                                                         std::uint32_t index);

// Address classes the choice relies on.
bool in_tunnel_ranges(const boost::asio::ip::address& ip);
// Loopback, 100.64.0.0/10, fd7a:115c:a1e0::/48: never bound to an interface.
bool is_never_bound(const boost::asio::ip::address& ip);
bool is_acceptable_v4(const boost::asio::ip::address_v4& ip);
bool is_acceptable_v6(const boost::asio::ip::address_v6& ip);
bool is_global_unicast_v6(const boost::asio::ip::address_v6& ip);

// "OutboundInterface { name: .., index: .. }" or "None".
std::string display(const std::optional<OutboundInterface>& iface);

}  // namespace skarn::net
