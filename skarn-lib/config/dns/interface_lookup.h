#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace skarn::config {

// A network interface that sockets can be bound to.
struct OutboundInterface {
  std::string name;
  std::optional<boost::asio::ip::address_v4> addr_v4;
  std::optional<boost::asio::ip::address_v4> netmask_v4;
  std::optional<boost::asio::ip::address_v4> broadcast_v4;
  std::optional<boost::asio::ip::address_v6> addr_v6;
  std::optional<boost::asio::ip::address_v6> netmask_v6;
  std::optional<boost::asio::ip::address_v6> broadcast_v6;
  uint32_t index = 0;  // 0: unknown
  std::optional<std::string> mac_addr;

  bool operator==(const OutboundInterface&) const = default;
};

// How the configuration asks the machine about its interfaces. The engine
// core backs it with its own interface list and outbound choice; tests use a
// fake.
class InterfaceLookup {
 public:
  virtual ~InterfaceLookup() = default;
  // The interface with exactly this name (loopback and virtual ones too).
  virtual std::optional<OutboundInterface> find_interface(std::string_view name) const = 0;
  // The interface outbound traffic currently leaves through.
  virtual std::optional<OutboundInterface> outbound_interface() const = 0;
};

// The machine's interfaces through if_nametoindex and getifaddrs.
const InterfaceLookup& system_interface_lookup();

}  // namespace skarn::config
