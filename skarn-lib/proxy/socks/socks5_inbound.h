#pragma once

#include <memory>

#include "skarn-lib/proxy/inbound/accepting_inbound.h"
#include "skarn-lib/proxy/inbound/inbound_record.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::proxy::socks {

// The SOCKS5 server (RFC 1928 with RFC 1929 user name and password) on a
// listener: CONNECT becomes a TCP session, UDP ASSOCIATE a per-association
// UDP socket whose datagrams become a UDP session. BIND is refused.
// Its UDP listen is refused: associations ride on the TCP control
// connection. Stops with "SOCKS5 inbound listener on <addr> stopped".
class SocksInbound final : public proxy::inbound::AcceptingInbound {
 public:
  explicit SocksInbound(proxy::inbound::InboundRecord record);

 private:
  asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, session::SocketAddr peer,
                              proxy::inbound::CurrentRecordPtr listener) const override;
};

// One client connection, from the greeting to the end of its relay or
// association. `session` is the connection's skeleton (its kind is kept
// for the TCP session; an association's UDP session is always Socks5).
// Errors: "unsupported SOCKS version", "malformed SOCKS data",
// "auth required", "auth failure", "unsupported SOCKS command", the
// address errors; nothing is logged for them, and no credential ever is.
// The handshake (up to the request) must end within `handshake_timeout`.
// Without `udp`, UDP ASSOCIATE is refused as an unsupported command. A
// logged-in user's CONNECT or association is that user's connection of the
// listener on `listener` (proxy_listener_key): it ends when the login table
// of the listener that next starts there no longer admits the user.
asio::awaitable<Result<void>> handle_socks5_stream(
    std::unique_ptr<SocketStream> stream, session::Session session, proxy::inbound::SessionSinkPtr dispatcher,
    proxy::inbound::AuthenticatorPtr authenticator,
    std::chrono::milliseconds handshake_timeout = proxy::inbound::kDefaultHandshakeTimeout, bool udp = true,
    std::optional<session::SocketAddr> listener = std::nullopt);

}  // namespace skarn::proxy::socks
