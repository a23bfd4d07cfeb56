#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// A host (brackets removed from an IPv6 literal) and a port 1..65535.
struct ProxyAuthority {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ProxyAuthority&) const = default;
};

// "host", "host:port", "[v6]", "[v6]:port", also inside a scheme and a
// path ("http://host:port/x"); none for an empty host, a bad port or an
// unbracketed IPv6 address.
std::optional<ProxyAuthority> parse_proxy_authority(std::string_view text, std::uint16_t default_port);

// A plain HTTP request rewritten from proxy form to origin form, ready to
// go to `target`.
struct ForwardedHttpRequest {
  ProxyAuthority target;
  std::string head;
  // Plain requests end with the response; upgrades keep relaying.
  bool closes_after_response = true;
};

// Rewrites a request head (ending in the empty line) from a LAN client.
// The head is handled as bytes: every delimiter is ASCII, so UTF-8 and
// Latin-1 heads come back in the encoding they arrived in. It takes
// absolute "http://" targets or origin-form targets with exactly one Host
// header, hop-by-hop and Connection-listed headers dropped, one
// "Connection: close" (or the upgrade pair) added. None refuses it: a
// malformed line, Content-Length with Transfer-Encoding, an https target.
std::optional<ForwardedHttpRequest> forward_http_request(std::string_view head);

// What the first line of a request head asks for: a CONNECT tunnel (with
// its target) or a request to forward; none for a line that is not
// "METHOD target HTTP/1.x".
struct HttpProxyRequestLine {
  bool is_connect = false;
  std::optional<ProxyAuthority> connect_target;  // CONNECT only
};
std::optional<HttpProxyRequestLine> read_http_request_line(std::string_view head);

}  // namespace app
