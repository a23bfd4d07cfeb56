#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
// ignore answers with a prefix at most that long. `ip_proto` and
// `destination_port` set: the rule applies only to packets of that
// protocol (IPPROTO_UDP, IPPROTO_TCP) to that port.
struct Rule {
  bool v6 = false;
  std::uint32_t priority = 0;
  std::uint32_t table = 254;
  std::optional<std::uint32_t> suppress_prefix;
  std::optional<std::uint8_t> ip_proto;
  std::optional<std::uint16_t> destination_port;
};

// A route found in a table, with the device it leaves by (0 for a throw
// route).
struct TableRoute {
  Route route;
  std::uint32_t ifindex = 0;
};

Result<void> set_link(std::uint32_t ifindex, std::uint32_t mtu, bool up);
Result<void> add_address(std::uint32_t ifindex, const ip::address& address, std::uint8_t prefix);
Result<void> add_route(std::uint32_t ifindex, const Route& route);
Result<void> delete_route(std::uint32_t ifindex, const Route& route);
Result<void> add_rule(const Rule& rule);
Result<void> delete_rule(const Rule& rule);

// Every unicast and throw route of one family in `table`.
Result<std::vector<TableRoute>> list_routes(std::uint32_t table, bool v6);
// Deletes every rule that matches `rule` (its family, priority, table and
// the matches it sets; a rule matches whatever the request leaves unset)
// and says how many went. None is no error.
Result<std::size_t> delete_matching_rules(const Rule& rule);

}  // namespace skarn::proxy::tun::rtnetlink
