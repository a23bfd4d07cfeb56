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
                              std::shared_ptr<const proxy::inbound::InboundRecord> record) const override;
};

// Serves one client connection (keep-alive: requests in turn) until it
// closes or becomes a tunnel. A connection-level failure logs
// "Error while serving HTTP connection: <error>". Each request head must
// arrive within `handshake_timeout`, else the connection is closed. A
// logged-in user's tunnel, forwarded request and kept-alive connection are
// that user's connections of the listener on `listener`
// (proxy_listener_key): they end when the login table of the listener that
// next starts there no longer admits the user.
asio::awaitable<void> serve_http_proxy_connection(boost::asio::ip::tcp::socket socket, session::SocketAddr peer,
                                                  std::optional<std::uint32_t> fw_mark,
                                                  proxy::inbound::SessionSinkPtr dispatcher,
                                                  proxy::inbound::AuthenticatorPtr authenticator,
                                                  std::chrono::milliseconds handshake_timeout =
                                                      proxy::inbound::kDefaultHandshakeTimeout,
                                                  std::optional<session::SocketAddr> listener = std::nullopt);

namespace http_inbound {
// The destination a request target names: scheme "http" (or none) gives
// port 80 by default, "https" 443, any other scheme nothing; an explicit
// port wins; no host gives nothing. An IP host is the IP form, any other
// host a domain as it stands.
std::optional<session::SocksAddr> destination_from_uri(std::string_view uri);
}  // namespace http_inbound

}  // namespace skarn::proxy::http
