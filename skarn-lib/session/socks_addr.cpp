#include "skarn-lib/session/socks_addr.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/utils/ascii.h"
#include "skarn-lib/common/io/io_error.h"

namespace skarn::session {

namespace ip = boost::asio::ip;

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint16_t> parse_plain_port(std::string_view s) {
  auto v = parse_u32(s);
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// An IP literal as a host: IPv4 dotted quad or IPv6 without brackets or scope.
std::optional<ip::address> parse_ip_literal(std::string_view text) {
  // Checked without a copy first: the router asks this of every domain
  // destination, and most names hold letters no address has.
  if (text.empty() || text.size() > 45) return std::nullopt;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '.' && c != ':') return std::nullopt;
  }
  boost::system::error_code ec;
  char s[46];
  text.copy(s, text.size());
  s[text.size()] = '\0';
  if (text.find(':') != std::string_view::npos) {
    auto v6 = ip::make_address_v6(s, ec);
    if (ec) return std::nullopt;
    return ip::address(v6);
  }
  auto v4 = ip::make_address_v4(s, ec);
  if (ec) return std::nullopt;
  return ip::address(v4);
}

// Port of SocksAddr::from_str: one leading '+' allowed; errors are the
// integer parser's texts.
Result<std::uint16_t> parse_port_text(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (s.empty()) return SkarnError::other("cannot parse integer from empty string");
  if (digits.empty() || !all_digits(digits)) return SkarnError::other("invalid digit found in string");
  std::uint64_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 65535) return SkarnError::other("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(v);
}

SkarnError domain_too_long() { return skarn::io_error(skarn::IoKind::Other, "domain too long"); }

}  // namespace

void append_ip_text(std::string& out, const ip::address& addr) {
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    v6.scope_id(0);
    out += v6.to_string();
    return;
  }
  char text[15];
  out.append(text, write_ipv4_text(text, addr.to_v4()));
}

std::size_t write_ipv4_text(char* text, const ip::address_v4& addr) {
  char* at = text;
  const auto bytes = addr.to_bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) *at++ = '.';
    at = std::to_chars(at, text + 15, bytes[i]).ptr;
  }
  return static_cast<std::size_t>(at - text);
}

std::string ip_to_string(const ip::address& addr) {
  std::string out;
  append_ip_text(out, addr);
  return out;
}

ip::address canonical_ip(const ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  return addr;
}

SocketAddr SocketAddr::canonical() const {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return {canonical_ip(ip), port};
  return *this;
}

std::string SocketAddr::to_string() const {
  if (ip.is_v4()) {
    // Every log line of a session holds two of these: no formatter here.
    char text[21];
    char* at = text + write_ipv4_text(text, ip.to_v4());
    *at++ = ':';
    at = std::to_chars(at, text + sizeof text, port).ptr;
    return std::string(text, at);
  }
  auto scope = ip.to_v6().scope_id();
  if (scope != 0) return fmt::format("[{}%{}]:{}", ip_to_string(ip), scope, port);
  return fmt::format("[{}]:{}", ip_to_string(ip), port);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view inner = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (auto pct = inner.find('%'); pct != std::string_view::npos) {
      auto s = parse_u32(inner.substr(pct + 1));
      if (!s) return std::nullopt;
      scope = *s;
      inner = inner.substr(0, pct);
    }
    if (inner.find(':') == std::string_view::npos) return std::nullopt;
    auto addr = parse_ip_literal(inner);
    auto port = parse_plain_port(text.substr(close + 2));
    if (!addr || !port) return std::nullopt;
    auto v6 = addr->to_v6();
    v6.scope_id(scope);
    return SocketAddr(ip::address(v6), *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6 needs brackets
  auto addr = parse_ip_literal(host);
  auto port = parse_plain_port(text.substr(colon + 1));
  if (!addr || !port || !addr->is_v4()) return std::nullopt;
  return SocketAddr(*addr, *port);
}

Result<SocksAddr> SocksAddr::try_from_host_port(std::string host, std::uint16_t port) {
  if (auto addr = parse_ip_literal(host)) return SocksAddr(SocketAddr(*addr, port));
  return domain(std::move(host), port);
}

// Rule data compares names byte for byte (the domain trie, domain sets,
// GeoSite lists). This is the one place a destination name is lower-cased:
// every domain address is built here or by from_str, so the names that
// listeners parse, that sniffing finds and that fake-IP reverse lookups
// return reach the rules in lower case. DNS names are case-insensitive, so
// dialling the lowered name reaches the same host.
Result<SocksAddr> SocksAddr::domain(std::string name, std::uint16_t port) {
  if (name.size() > kMaxDomainLength) return domain_too_long();
  std::transform(name.begin(), name.end(), name.begin(), utils::lower_ascii);
  return SocksAddr(Domain{std::move(name), port});
}

Result<SocksAddr> SocksAddr::from_str(std::string_view input) {
  std::string text(input);
  if (text.find(':') == std::string::npos) text += ":80";
  if (auto sa = SocketAddr::parse(text)) return SocksAddr(*sa);
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  while (true) {
    auto c = rest.find(':');
    parts.push_back(rest.substr(0, c));
    if (c == std::string_view::npos) break;
    rest.remove_prefix(c + 1);
  }
  if (parts.size() != 2) return SkarnError::other(fmt::format("SocksAddr parse error, value: {}", text));
  SKARN_TRY(std::uint16_t port, parse_port_text(parts[1]));
  return domain(std::string(parts[0]), port);
}

std::string SocksAddr::host() const {
  if (auto* d = domain()) return d->name;
  return ip_to_string(ip()->ip);
}

std::uint16_t SocksAddr::port() const {
  if (auto* d = domain()) return d->port;
  return ip()->port;
}

std::optional<ip::address> SocksAddr::try_to_ip() const {
  if (auto* a = ip()) return a->ip;
  return parse_ip_literal(domain()->name);
}

std::optional<SocketAddr> SocksAddr::into_socket_addr() const {
  if (auto* a = ip()) return *a;
  return std::nullopt;
}

SocketAddr SocksAddr::must_into_socket_addr() const {
  if (auto* a = ip()) return *a;
  // A broken invariant: callers only use this on addresses that are always IPs.
  std::string text = fmt::format("not a socket address: {}", debug_string());
  log::error("skarn::session", "{}", text);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

std::string SocksAddr::to_string() const {
  if (auto* d = domain()) return fmt::format("{}:{}", d->name, d->port);
  return ip()->to_string();
}

std::string SocksAddr::debug_string() const {
  if (auto* d = domain()) {
    std::string quoted;
    for (char c : d->name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    return fmt::format("Domain(\"{}\", {})", quoted, d->port);
  }
  return fmt::format("Ip({})", ip()->to_string());
}

}  // namespace skarn::session
