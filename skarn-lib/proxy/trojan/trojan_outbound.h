#pragma once

#include "skarn-lib/proxy/server_outbound.h"
#include "skarn-lib/proxy/trojan/options.h"

namespace skarn::proxy::trojan {

// The "trojan" outbound: each TCP session and each UDP session is one
// connection to the server (TLS, then an optional WebSocket or gRPC
// transport) that starts with the Trojan request; the server sends no reply
// header. Dials through the registered connector, or directly; the API view
// is the server's (TLS is always on), never the password.
class TrojanHandler final : public PerSessionOutboundHandler {
 public:
  explicit TrojanHandler(HandlerOptions options);
  static AnyOutboundHandler create(HandlerOptions options);

 private:
  // Dials, applies the transports and sends the request.
  asio::awaitable<Result<transport::ServerStream>> open(SessionOpening opening) override;
  ProxyDatagramPtr datagram_over(ProxyStreamPtr stream, const session::Session& session) override;

  std::string digest_;  // of the password; what goes on the wire
};

}  // namespace skarn::proxy::trojan
