#include "skarn-lib/config/internal/ip_net.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace skarn::config {

namespace asio_ip = boost::asio::ip;

std::optional<asio_ip::address> parse_ip_addr(std::string_view text) {
  // inet_pton is strict: dotted quads only for IPv4, no zone index for IPv6.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string owned(text);
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  if (owned.find(':') == std::string::npos) {
    std::array<unsigned char, 4> b{};
    if (inet_pton(AF_INET, owned.c_str(), b.data()) != 1) return std::nullopt;
    return asio_ip::address(asio_ip::address_v4(b));
  }
  std::array<unsigned char, 16> b{};
  if (inet_pton(AF_INET6, owned.c_str(), b.data()) != 1) return std::nullopt;
  return asio_ip::address(asio_ip::address_v6(b));
}

std::string IpNet::to_string() const { return addr.to_string() + "/" + std::to_string(prefix); }

bool IpNet::contains(const asio_ip::address& ip) const {
  if (ip.is_v4() != addr.is_v4()) return false;
  auto compare = [this](const unsigned char* a, const unsigned char* b, size_t len) {
    size_t full = prefix / 8;
    if (full > len) return false;
    if (std::memcmp(a, b, full) != 0) return false;
    unsigned rest = prefix % 8;
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a[full] & mask) == (b[full] & mask);
  };
  if (ip.is_v4()) {
    auto a = addr.to_v4().to_bytes();
    auto b = ip.to_v4().to_bytes();
    return compare(a.data(), b.data(), a.size());
  }
  auto a = addr.to_v6().to_bytes();
  auto b = ip.to_v6().to_bytes();
  return compare(a.data(), b.data(), a.size());
}

Result<IpNet> parse_ip_net(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return SkarnError::ip_net();
  auto prefix_text = text.substr(slash + 1);
  if (prefix_text.empty() || prefix_text.size() > 3) return SkarnError::ip_net();
  unsigned prefix = 0;
  for (char c : prefix_text) {
    if (c < '0' || c > '9') return SkarnError::ip_net();
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  auto addr = parse_ip_addr(text.substr(0, slash));
  if (!addr) return SkarnError::ip_net();
  if (prefix > (addr->is_v4() ? 32u : 128u)) return SkarnError::ip_net();
  return IpNet{*addr, static_cast<uint8_t>(prefix)};
}

Result<IpNet> parse_ipv4_net(std::string_view text) {
  SKARN_TRY(IpNet net, parse_ip_net(text));
  if (!net.is_v4()) return SkarnError::ip_net();
  return net;
}

Result<IpNet> parse_ipv6_net(std::string_view text) {
  SKARN_TRY(IpNet net, parse_ip_net(text));
  if (net.is_v4()) return SkarnError::ip_net();
  return net;
}

}  // namespace skarn::config
