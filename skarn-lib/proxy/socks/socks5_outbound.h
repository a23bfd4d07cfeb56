#pragma once

#include "skarn-lib/proxy/server_outbound.h"
#include "skarn-lib/proxy/socks/options.h"

namespace skarn::proxy::socks {

// The "socks5" outbound: TCP by CONNECT, UDP by UDP ASSOCIATE with a local
// socket talking to the server's relay. Dials its server through the
// registered connector, or directly when none is registered.
class Socks5Handler final : public ServerOutboundHandler {
 public:
  explicit Socks5Handler(HandlerOptions options);
  static AnyOutboundHandler create(HandlerOptions options);

  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver,
      RemoteConnectorPtr connector) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver,
      RemoteConnectorPtr connector) override;
  // The server's view with "username" when set; never the password.
  asio::awaitable<nlohmann::json> as_map() override;

 private:
  struct Opened {
    transport::ServerStream server;
    session::SocksAddr bound;  // the address the server's reply named
  };
  // The server connection, TLS-wrapped when configured, handshaken.
  asio::awaitable<Result<Opened>> open(
      const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector,
      std::uint8_t command);

  HandlerOptions opts_;
};

}  // namespace skarn::proxy::socks
