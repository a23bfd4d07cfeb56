/*
 * Parses and prints numeric socket addresses for the DNS listener. The listener entry points add
 * the ":port" shorthand and the error text, and leave the strict syntax to parse_socket_addr,
 * which reports failure as an empty optional.
 */
#include "skarn-lib/config/dns/dns_listen_addr.h"

#include <fmt/format.h>

#include "skarn-lib/config/internal/ip_net.h"

namespace skarn::config {

std::string SocketAddr::to_string() const {
  if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    // The closing bracket must be followed directly by a colon, so "[::1]" and "[::1]53" are
    // refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    auto ip = parse_ip_addr(host);
    if (!ip || !ip->is_v6()) return std::nullopt;
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    auto ip = parse_ip_addr(host);
    // An IPv6 address needs brackets: "::1:53" splits at its last colon into "::1" and "53", and
    // the host is refused here.
    if (!ip || !ip->is_v4()) return std::nullopt;
  }
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return SocketAddr{*parse_ip_addr(host), static_cast<uint16_t>(port)};
}

Result<SocketAddr> parse_dns_listen_addr(std::string_view text) {
  std::string candidate = text.starts_with(':') ? "0.0.0.0" + std::string(text) : std::string(text);
  auto addr = parse_socket_addr(candidate);
  if (!addr) return SkarnError::invalid_config(fmt::format("invalid dns listen address: {}", text));
  return *addr;
}

Result<std::optional<SocketAddr>> parse_optional_dns_listen_addr(const std::optional<std::string>& text) {
  if (!text) return std::optional<SocketAddr>();
  SKARN_TRY(SocketAddr addr, parse_dns_listen_addr(std::string_view(*text)));
  return std::optional<SocketAddr>(addr);
}

}  // namespace skarn::config
