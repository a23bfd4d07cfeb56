#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace skarn::session {

// A physical network interface that outbound sockets can be bound to. A plain
// value, copied freely; the interface code fills it from the system's list.
struct OutboundInterface {
  std::string name;  // e.g. "en0"
  std::optional<boost::asio::ip::address_v4> addr_v4;
  std::optional<boost::asio::ip::address_v4> netmask_v4;
  std::optional<boost::asio::ip::address_v4> broadcast_v4;
  std::optional<boost::asio::ip::address_v6> addr_v6;
  std::optional<boost::asio::ip::address_v6> netmask_v6;
  std::optional<boost::asio::ip::address_v6> broadcast_v6;
  std::uint32_t index = 0;  // 0: unknown
  std::optional<std::string> mac_addr;

  bool operator==(const OutboundInterface&) const = default;
};

// OutboundInterface { name: "en0", addr_v4: Some(..), ... } style debug text.
std::string debug_string(const OutboundInterface& iface);

}  // namespace skarn::session
