#pragma once

#include "skarn-lib/proxy/direct/connector_slot.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/socks/options.h"
#include "skarn-lib/proxy/transport/dial_server.h"

namespace skarn::proxy::socks {

// The "socks5" outbound: TCP by CONNECT, UDP by UDP ASSOCIATE with a local
// socket talking to the server's relay. Dials its server through the
// registered connector, or directly when none is registered.
class Socks5Handler final : public PlainOutboundHandler {
 public:
  explicit Socks5Handler(HandlerOptions options);
  static AnyOutboundHandler create(HandlerOptions options);

  std::optional<std::string> dialer_proxy_name() const override { return opts_.common_opts.connector; }
  asio::awaitable<void> register_connector(RemoteConnectorPtr connector) override;
  // Socks5 { name: "<name>" }
  std::string debug_string() const override;
  std::string name() const override { return opts_.name; }
  std::optional<std::string> server() const override { return opts_.server; }
  OutboundType proto() const override { return OutboundType::Socks5; }
  asio::awaitable<bool> support_udp() override;
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                           dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(
      const session::Session& session, dns::DnsResolverPtr resolver) override;
  asio::awaitable<ConnectorType> support_connector() override;
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver,
      RemoteConnectorPtr connector) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver,
      RemoteConnectorPtr connector) override;
  // "server", "port", "username" when set, "tls": true when set; never the password.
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
  direct::ConnectorSlot connector_;
};

}  // namespace skarn::proxy::socks
