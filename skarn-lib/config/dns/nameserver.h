#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/dns/interface_lookup.h"

namespace skarn::config {

// DoH3 is DNS over HTTPS on HTTP/3: "h3://host" or "https://host#h3".
enum class NameServerProtocol : uint8_t { Udp = 0, Tcp = 1, DoT = 2, DoH = 3, Dhcp = 4, DoH3 = 5 };

// "UDP", "TCP", "DoT", "DoH", "DHCP", "DoH3".
std::string_view nameserver_protocol_label(NameServerProtocol protocol);

// One upstream nameserver.
struct NameServer {
  NameServerProtocol protocol = NameServerProtocol::Udp;
  // An address, or a name (for DHCP the interface name of the text).
  std::variant<boost::asio::ip::address, std::string> host;
  uint16_t port = 53;
  std::optional<OutboundInterface> interface;  // from "interface="
  std::optional<std::string> proxy;            // outbound the queries go through

  bool host_is_ip() const { return std::holds_alternative<boost::asio::ip::address>(host); }
  std::string host_text() const;
};

// Converts nameserver texts ("8.8.8.8", "tls://1.1.1.1:853?interface=en0",
// "https://dns.example/dns-query", "dhcp://en0"). "system" is skipped with a
// warning, so the result may be shorter than the input; the first bad text
// ends the conversion with an InvalidConfig error.
Result<std::vector<NameServer>> parse_nameservers(const std::vector<std::string>& texts,
                                                  const InterfaceLookup& interfaces);

}  // namespace skarn::config
