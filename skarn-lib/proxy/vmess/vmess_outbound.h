#pragma once

#include "skarn-lib/proxy/server_outbound.h"
#include "skarn-lib/proxy/vmess/options.h"

namespace skarn::proxy::vmess {

// The "vmess" outbound: each TCP session, and each UDP session (to its one
// destination, one chunk per datagram), is one connection to the server
// (optional TLS, then an optional WebSocket, HTTP/2 or gRPC transport)
// that starts with the VMess request. The UUID and the cipher are checked
// on every connect. Dials through the registered connector, or directly.
class VmessHandler final : public ServerOutboundHandler {
 public:
  explicit VmessHandler(HandlerOptions options);
  static AnyOutboundHandler create(HandlerOptions options);

  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) override;
  // The server's view with "alter-id" and "cipher"; never the UUID.
  asio::awaitable<nlohmann::json> as_map() override;

 private:
  // Dials, applies the transports and sends the request.
  asio::awaitable<Result<transport::ServerStream>> open(const session::Session& session,
                                                        dns::DnsResolverPtr resolver, RemoteConnectorPtr connector,
                                                        std::uint8_t command);

  HandlerOptions opts_;
};

}  // namespace skarn::proxy::vmess
