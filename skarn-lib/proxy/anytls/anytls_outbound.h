#pragma once

#include "skarn-lib/proxy/anytls/anytls_frame.h"
#include "skarn-lib/proxy/anytls/options.h"
#include "skarn-lib/proxy/server_outbound.h"

namespace skarn::proxy::anytls {

// The "anytls" outbound: every TCP session is one new TLS connection to the
// server carrying one AnyTLS stream, opened with one burst (password hash,
// settings, SYN and the destination) and never awaiting an answer; every
// UDP session is one such stream towards the UDP-over-TCP marker. Nothing
// is pooled or kept between sessions. Dials through the registered
// connector, or directly; the API view is the server's, never the password.
class AnytlsHandler final : public PerSessionOutboundHandler {
 public:
  explicit AnytlsHandler(HandlerOptions options);
  static AnyOutboundHandler create(HandlerOptions options);

 private:
  // Dials, applies TLS, sends the opening burst (towards the marker for a
  // UDP session, then its request header); the AnyTLS stream.
  asio::awaitable<Result<transport::ServerStream>> open(SessionOpening opening) override;
  ProxyDatagramPtr datagram_over(ProxyStreamPtr stream, const session::Session& session) override;

  PasswordHash hash_;
};

}  // namespace skarn::proxy::anytls
