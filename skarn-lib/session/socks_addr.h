#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "skarn-lib/common/result.h"

namespace skarn::session {

// An IP socket address. IPv6 carries a flow label and a scope id (the scope id
// lives in the address itself, as boost::asio keeps it).
struct SocketAddr {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;
  std::uint32_t flow_label = 0;  // IPv6 only

  SocketAddr() = default;
  SocketAddr(boost::asio::ip::address ip_, std::uint16_t port_, std::uint32_t flow = 0)
      : ip(std::move(ip_)), port(port_), flow_label(flow) {}
  template <typename Protocol>
  explicit SocketAddr(const boost::asio::ip::basic_endpoint<Protocol>& ep)
      : ip(ep.address()), port(ep.port()) {}

  boost::asio::ip::tcp::endpoint tcp() const { return {ip, port}; }
  boost::asio::ip::udp::endpoint udp() const { return {ip, port}; }

  // 1.2.3.4:80, [::1]:443, [fe80::1%3]:80
  std::string to_string() const;
  // Parses the usual socket-address syntax (1.2.3.4:80, [::1]:80, [fe80::1%3]:80).
  static std::optional<SocketAddr> parse(std::string_view text);
  // An IPv4-mapped IPv6 address as the plain IPv4 address, same port (what
  // the listeners report and compare); every other address unchanged.
  SocketAddr canonical() const;

  bool operator==(const SocketAddr&) const = default;
};

// An IPv4-mapped IPv6 address as the plain IPv4 address; others unchanged.
boost::asio::ip::address canonical_ip(const boost::asio::ip::address& ip);

// The usual text of an IP address: no brackets, no IPv6 scope id.
std::string ip_to_string(const boost::asio::ip::address& ip);
// The same text appended to `out` (IPv4 written in place, no copy).
void append_ip_text(std::string& out, const boost::asio::ip::address& ip);
// An IPv4 address's text written at `at`, which has room for 15 bytes;
// answers how many it wrote.
std::size_t write_ipv4_text(char* at, const boost::asio::ip::address_v4& ip);

// The destination of a session, the address of a UDP packet, the server of an
// outbound: an IP socket address or a domain name with a port. A plain value.
// The name of a domain is kept as given and holds at most 255 bytes.
class SocksAddr {
 public:
  struct Domain {
    std::string name;
    std::uint16_t port = 0;
    bool operator==(const Domain&) const = default;
  };

  static constexpr std::size_t kMaxDomainLength = 255;

  SocksAddr() : v_(SocketAddr{boost::asio::ip::address_v4::any(), 0}) {}
  SocksAddr(SocketAddr ip) : v_(std::move(ip)) {}  // NOLINT: an IP address is a SocksAddr
  template <typename Protocol>
  SocksAddr(const boost::asio::ip::basic_endpoint<Protocol>& ep)  // NOLINT
      : v_(SocketAddr(ep)) {}

  // An IP literal host gives the Ip form (flow label and scope id 0);
  // any other host of at most 255 bytes gives a Domain; longer: "domain too long".
  static Result<SocksAddr> try_from_host_port(std::string host, std::uint16_t port);
  // Builds the domain form without looking at the text (the caller asserts
  // the length invariant; longer names fail with "domain too long").
  static Result<SocksAddr> domain(std::string name, std::uint16_t port);
  // "host:port", "[v6]:port", or a bare host (port 80).
  static Result<SocksAddr> from_str(std::string_view text);

  bool is_ip() const { return v_.index() == 0; }
  bool is_domain() const { return v_.index() == 1; }
  const SocketAddr* ip() const { return std::get_if<SocketAddr>(&v_); }
  const Domain* domain() const { return std::get_if<Domain>(&v_); }

  // Domain name, or the IP address as text (IPv6 without brackets).
  std::string host() const;
  std::uint16_t port() const;
  // The IP of the Ip form, or the domain name parsed as an IP literal.
  std::optional<boost::asio::ip::address> try_to_ip() const;
  // The socket address of the Ip form; none for a domain.
  std::optional<SocketAddr> into_socket_addr() const;
  // For addresses that are always IPs; a domain here is a broken invariant
  // and aborts with "not a socket address: {}".
  SocketAddr must_into_socket_addr() const;

  // Log form: example.org:443, 1.2.3.4:80, [::1]:443, [fe80::1%3]:80.
  std::string to_string() const;
  // Debug form: Domain("example.org", 443) or Ip(1.2.3.4:80).
  std::string debug_string() const;

  bool operator==(const SocksAddr&) const = default;

 private:
  explicit SocksAddr(Domain d) : v_(std::move(d)) {}
  std::variant<SocketAddr, Domain> v_;
};

}  // namespace skarn::session

template <>
struct fmt::formatter<skarn::session::SocketAddr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const skarn::session::SocketAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<skarn::session::SocksAddr> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const skarn::session::SocksAddr& a, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
