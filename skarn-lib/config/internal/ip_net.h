#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"

namespace skarn::config {

// An IP network as written in a profile: an address and a prefix length.
// The address is kept as written (host bits are not cleared), because some
// settings (the fake-IP range, the tun gateway) name the first usable host.
struct IpNet {
  boost::asio::ip::address addr;
  uint8_t prefix = 0;

  bool is_v4() const { return addr.is_v4(); }
  // "10.0.0.0/8", "fd00::/64".
  std::string to_string() const;
  // True when `ip` lies inside the network (same family).
  bool contains(const boost::asio::ip::address& ip) const;

  bool operator==(const IpNet&) const = default;
};

// "address/prefix" of either family; anything else (no prefix, a prefix
// beyond the family's width, white space, a zone index) is the IpNet error.
Result<IpNet> parse_ip_net(std::string_view text);
Result<IpNet> parse_ipv4_net(std::string_view text);
Result<IpNet> parse_ipv6_net(std::string_view text);

// A plain IPv4 or IPv6 address (no brackets, no zone index, no white space).
std::optional<boost::asio::ip::address> parse_ip_addr(std::string_view text);

}  // namespace skarn::config
