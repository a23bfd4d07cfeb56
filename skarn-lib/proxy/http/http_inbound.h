#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string_view>

#include "skarn-lib/proxy/inbound/accepting_inbound.h"
#include "skarn-lib/proxy/inbound/inbound_record.h"

namespace skarn::proxy::http {

// The HTTP proxy server on a listener: CONNECT becomes a tunnel (kind
// HttpConnect), any other request is forwarded to its absolute-form target
// through the dispatcher (kind Http, one upstream session per request).
// Optional Basic proxy authentication guards both.
// Stops with "HTTP inbound listener on <addr> stopped".
class HttpInbound final : public proxy::inbound::AcceptingInbound {
 public:
  explicit HttpInbound(proxy::inbound::InboundRecord record);

 private:
  asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, session::SocketAddr peer,
                              proxy::inbound::CurrentRecordPtr listener) const override;
};

// Serves one client connection (keep-alive: requests in turn) until it
// closes or becomes a tunnel. A connection-level failure logs
// "Error while serving HTTP connection: <error>". Each request head must
// arrive within `handshake_timeout`, else the connection is closed. Each
// request is authenticated and dispatched with the record `listener` gives
// when its head has arrived: a reload that keeps the listener's address
// serves the connection's next request with the new set's rules and users.
// A logged-in user's tunnel, forwarded request and kept-alive connection
// are that user's connections of the listener on the record's address
// (proxy_listener_key): they end when the login table of the listener that
// next starts there no longer admits the user.
asio::awaitable<void> serve_http_proxy_connection(boost::asio::ip::tcp::socket socket, session::SocketAddr peer,
                                                  proxy::inbound::CurrentRecordPtr listener);

namespace http_inbound {
// The destination a request target names: scheme "http" (or none) gives
// port 80 by default, "https" 443, any other scheme nothing; an explicit
// port wins; no host gives nothing. An IP host is the IP form, any other
// host a domain as it stands.
std::optional<session::SocksAddr> destination_from_uri(std::string_view uri);
}  // namespace http_inbound

}  // namespace skarn::proxy::http
