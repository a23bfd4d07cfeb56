#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "skarn-lib/common/result.h"

// The few route-netlink requests a system TUN interface needs: link state
// and MTU, addresses, routes and policy rules. Each request waits for the
// kernel's acknowledgement; a refusal comes back as an I/O error naming
// the request.
namespace skarn::proxy::tun::rtnetlink {

namespace ip = boost::asio::ip;

struct Route {
  ip::address destination;
  std::uint8_t prefix = 0;
  std::uint32_t table = 254;  // main
  // A throw route: a lookup that reaches it goes on with the next rule
  // (a route that is excluded from a policy table). It has no device.
  bool throw_route = false;
};

// A policy rule of one family. `suppress_prefix` set: lookup `table` but
// ignore answers with a prefix at most that long.
struct Rule {
  bool v6 = false;
  std::uint32_t priority = 0;
  std::uint32_t table = 254;
  std::optional<std::uint32_t> suppress_prefix;
};

Result<void> set_link(std::uint32_t ifindex, std::uint32_t mtu, bool up);
Result<void> add_address(std::uint32_t ifindex, const ip::address& address, std::uint8_t prefix);
Result<void> add_route(std::uint32_t ifindex, const Route& route);
Result<void> delete_route(std::uint32_t ifindex, const Route& route);
Result<void> add_rule(const Rule& rule);
Result<void> delete_rule(const Rule& rule);

}  // namespace skarn::proxy::tun::rtnetlink
