/*
 * Converts nameserver texts from the profile into NameServer records. Each text is first brought
 * into URL form, then parsed, and its host, scheme, port and query options are resolved in that
 * order. Interface names are looked up through the InterfaceLookup passed in, so the outcome
 * depends on the machine as well as on the text. An error drops the servers converted so far, and
 * the caller receives the error alone.
 */
#include "skarn-lib/config/dns/nameserver.h"

#include <fmt/format.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/config/dns/nameserver_url.h"
#include "skarn-lib/config/internal/ip_net.h"

namespace skarn::config {

namespace {

constexpr std::string_view kLogTarget = "skarn::config";

struct SchemeInfo {
  std::string_view scheme;
  NameServerProtocol protocol;
  uint16_t default_port;
};

// The port applies when the URL gives none. A "dhcp" host names an interface rather than a server,
// hence port 0.
constexpr SchemeInfo kSchemes[] = {
    {"udp", NameServerProtocol::Udp, 53},   {"tcp", NameServerProtocol::Tcp, 53},
    {"tls", NameServerProtocol::DoT, 853},  {"https", NameServerProtocol::DoH, 443},
    {"dhcp", NameServerProtocol::Dhcp, 0},  {"h3", NameServerProtocol::DoH3, 443},
};

struct QueryOptions {
  std::optional<std::string> interface;
  std::optional<std::string> proxy;
};

// "interface=<name>" picks the interface; the proxy is the first
// "proxy=<name>" piece or the first piece without '=', whichever comes first.
QueryOptions read_query(std::string_view query) {
  QueryOptions out;
  size_t start = 0;
  // The bound includes query.size() so that an empty query still makes one pass; the last piece
  // sets start to size + 1, which ends the loop.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    start = amp + 1;
    // An empty piece ("?" alone, "a&&b") names nothing.
    if (piece.empty()) continue;
    // Later "interface=" pieces are ignored once one has been taken. The piece contains '=', so it
    // cannot be mistaken for a bare proxy name below. For "a=b&First&proxy=Second" the proxy is
    // "First".
    if (!out.interface && piece.starts_with("interface=")) {
      out.interface = std::string(piece.substr(10));
    }
    if (!out.proxy) {
      if (piece.starts_with("proxy=")) {
        out.proxy = std::string(piece.substr(6));
      } else if (piece.find('=') == std::string_view::npos) {
        out.proxy = std::string(piece);
      }
    }
  }
  return out;
}

}  // namespace

std::string_view nameserver_protocol_label(NameServerProtocol protocol) {
  switch (protocol) {
    case NameServerProtocol::Udp: return "UDP";
    case NameServerProtocol::Tcp: return "TCP";
    case NameServerProtocol::DoT: return "DoT";
    case NameServerProtocol::DoH: return "DoH";
    case NameServerProtocol::Dhcp: return "DHCP";
    case NameServerProtocol::DoH3: return "DoH3";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast.
  return "UDP";
}

std::string NameServer::host_text() const {
  if (auto* ip = std::get_if<boost::asio::ip::address>(&host)) return ip->to_string();
  return std::get<std::string>(host);
}

Result<std::vector<NameServer>> parse_nameservers(const std::vector<std::string>& texts,
                                                  const InterfaceLookup& interfaces) {
  std::vector<NameServer> out;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& original = texts[i];
    if (original == "system") {
      log::warn(kLogTarget, "'system' is not supported as dns nameserver, skipping");
      continue;
    }
    std::string text = original;
    if (text.find("://") == std::string::npos) {
      // A bare address; one with ':' that is not bracketed is taken for IPv6.
      if (text.find(':') == std::string::npos || text.starts_with('['))
        text = "udp://" + text;
      else
        text = fmt::format("udp://[{}]", text);
    }
    auto url = parse_nameserver_url(text);
    if (!url) return SkarnError::invalid_config(fmt::format("invalid dns server: {}", text));
    if (!url->host)
      return SkarnError::invalid_config(fmt::format("invalid dns server: no host found in {}", text));

    NameServer server;
    // The URL parser can leave a dotted IPv4 address as a name, so it is tried as an address here.
    // Whatever does not parse as IPv4 stays a name, including "0x7f.1" under "tcp".
    if (auto* name = std::get_if<std::string>(&*url->host)) {
      auto ip = parse_ip_addr(*name);
      if (ip && ip->is_v4())
        server.host = *ip;
      else
        server.host = *name;
    } else {
      server.host = std::get<boost::asio::ip::address>(*url->host);
    }

    QueryOptions query = url->query ? read_query(*url->query) : QueryOptions{};

    const SchemeInfo* scheme = nullptr;
    for (const auto& s : kSchemes) {
      if (s.scheme == url->scheme) scheme = &s;
    }
    // The index is the position in the input list, with skipped "system" entries counted.
    if (!scheme)
      return SkarnError::invalid_config(
          fmt::format("DNS nameserver [{}] unsupported scheme: {}", i, url->scheme));
    server.protocol = scheme->protocol;
    // The fragment asks for HTTP/3 on an https nameserver.
    if (server.protocol == NameServerProtocol::DoH && url->fragment == "h3")
      server.protocol = NameServerProtocol::DoH3;
    server.port = url->port.value_or(scheme->default_port);

    if (query.interface) {
      if (*query.interface == "auto") {
        server.interface = interfaces.outbound_interface();
        // An unavailable interface is an error rather than a silent fallback to an unbound server.
        if (!server.interface)
          return SkarnError::invalid_config("DNS nameserver [auto] no outbound interface found");
      } else {
        server.interface = interfaces.find_interface(*query.interface);
        if (!server.interface)
          return SkarnError::invalid_config(
              fmt::format("DNS nameserver [{}] invalid interface: {}", i, *query.interface));
      }
    }
    server.proxy = std::move(query.proxy);
    out.push_back(std::move(server));
  }
  return out;
}

}  // namespace skarn::config
