#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"

namespace skarn::config {

struct SocketAddr {
  boost::asio::ip::address ip;
  uint16_t port = 0;

  // "1.2.3.4:53", "[::1]:53".
  std::string to_string() const;
  bool operator==(const SocketAddr&) const = default;
};

// "ip:port" or "[ipv6]:port"; a leading ':' listens on 0.0.0.0. Host names
// are refused with "invalid dns listen address: <text>".
Result<SocketAddr> parse_dns_listen_addr(std::string_view text);
// Absent stays absent.
Result<std::optional<SocketAddr>> parse_optional_dns_listen_addr(const std::optional<std::string>& text);

// "ip:port" or "[ipv6]:port", nothing else.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace skarn::config
