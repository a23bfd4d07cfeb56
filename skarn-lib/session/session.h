#pragma once

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/session/outbound_interface.h"
#include "skarn-lib/session/socks_addr.h"

namespace skarn::session {

enum class Network : std::uint8_t { Tcp = 0, Udp = 1 };

// "TCP" / "UDP": the form log lines use.
std::string_view log_name(Network network);
// "Tcp" / "Udp": the debug and serialised form.
std::string_view serial_name(Network network);

// Which kind of inbound produced a session. The numbering matters: the relay
// time-outs treat 0..4 and 5..9 as two groups.
enum class Type : std::uint8_t {
  Http = 0,
  HttpConnect = 1,
  Socks5 = 2,
  TransparentProxy = 3,
  Tun = 4,
  Tunnel = 5,
  Shadowsocks = 6,
  Anytls = 7,
  Hysteria2 = 8,
  Ignore = 9,
};

// "Http" ... "Ignore".
std::string_view serial_name(Type type);

// The application that opened a connection, when the host reports it.
struct SourceApp {
  std::optional<std::string> signing_identifier;
  std::optional<std::string> executable_path;
  bool operator==(const SourceApp&) const = default;
};

struct TrafficStats {
  std::uint64_t bytes_uploaded = 0;
  std::uint64_t bytes_downloaded = 0;
  std::chrono::nanoseconds connection_duration{0};
  double average_throughput = 0;
  double peak_throughput = 0;
  double request_frequency = 0;
  bool is_bidirectional = false;
  bool operator==(const TrafficStats&) const = default;
};

// One record per connection, from the inbound that accepted it until it
// closes. A plain value: whoever keeps it beyond a call copies it.
struct Session {
  Network network = Network::Tcp;
  Type kind = Type::Http;
  SocketAddr source{boost::asio::ip::address_v4::any(), 0};
  SocksAddr destination;
  // An IP for the destination, set by the router or the UDP dispatch.
  std::optional<boost::asio::ip::address> resolved_ip;
  std::optional<std::uint32_t> packet_mark;
  // Interface to bind outbound sockets to; none: the default interface.
  std::optional<OutboundInterface> iface;
  std::optional<std::string> country;
  std::optional<std::string> asn;
  std::optional<std::string> inbound_user;
  std::optional<SourceApp> source_app;
  std::optional<TrafficStats> traffic_stats;

  // The last component of the source application's executable path; none
  // when there is no path or the last component is empty.
  std::optional<std::string> process_name() const;
  // The same as a view into the path; empty for none.
  std::string_view process_name_text() const;

  // "[TCP] 10.0.0.2:51000 -> example.org:443", with "[203.0.113.7]" appended
  // when resolved_ip is set.
  std::string to_string() const;
  // Session { network: Tcp, source: .., destination: .., packet_mark: ..,
  // iface: .., country: .., asn: .., source_app: .. }
  std::string debug_string() const;

  bool operator==(const Session&) const = default;
};

}  // namespace skarn::session

template <>
struct fmt::formatter<skarn::session::Session> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const skarn::session::Session& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(s.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<skarn::session::Network> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(skarn::session::Network n, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(skarn::session::log_name(n), ctx);
  }
};
