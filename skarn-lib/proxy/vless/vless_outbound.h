#pragma once

#include "skarn-lib/proxy/server_outbound.h"
#include "skarn-lib/proxy/vless/options.h"

namespace skarn::proxy::vless {

// The "vless" outbound: each TCP session, and each UDP session, is one
// connection to the server (optional TLS, then an optional WebSocket,
// HTTP/2 or gRPC transport) whose request leaves with the first bytes
// written. UDP is length-prefixed packets to the session's destination, or
// XUDP frames with the Vision flow. The UUID is checked on every connect.
// Dials through the registered connector, or directly; the API view is the
// server's, never the UUID.
class VlessHandler final : public PerSessionOutboundHandler {
 public:
  explicit VlessHandler(HandlerOptions options);
  static AnyOutboundHandler create(HandlerOptions options);

 private:
  // Dials, applies the transports and wraps the connection in the VLESS
  // stream (nothing of VLESS is sent yet).
  asio::awaitable<Result<transport::ServerStream>> open(SessionOpening opening) override;
  // Plain packets, or XUDP frames with the Vision flow.
  ProxyDatagramPtr datagram_over(ProxyStreamPtr stream, const session::Session& session) override;

  HandlerOptions opts_;
};

}  // namespace skarn::proxy::vless
