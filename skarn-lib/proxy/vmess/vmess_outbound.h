#pragma once

#include "skarn-lib/proxy/server_outbound.h"
#include "skarn-lib/proxy/vmess/options.h"

namespace skarn::proxy::vmess {

// The "vmess" outbound: each TCP session, and each UDP session (to its one
// destination, one chunk per datagram), is one connection to the server
// (optional TLS, then an optional WebSocket, HTTP/2 or gRPC transport)
// that starts with the VMess request. The UUID and the cipher are checked
// on every connect. Dials through the registered connector, or directly.
class VmessHandler final : public PerSessionOutboundHandler {
 public:
  explicit VmessHandler(HandlerOptions options);
  static AnyOutboundHandler create(HandlerOptions options);

  // The server's view with "alter-id" and "cipher"; never the UUID.
  asio::awaitable<nlohmann::json> as_map() override;

 private:
  // Dials, applies the transports and sends the request.
  asio::awaitable<Result<transport::ServerStream>> open(SessionOpening opening) override;
  // One chunk per datagram, to the session's one destination.
  ProxyDatagramPtr datagram_over(ProxyStreamPtr stream, const session::Session& session) override;

  // Of the options only what the requests need: the rest is the endpoint's,
  // and a second copy of it was some 700 bytes of each handler.
  struct Account {
    std::string uuid;
    uint16_t alter_id = 0;
    std::string security;
  };
  Account opts_;
};

}  // namespace skarn::proxy::vmess
