#pragma once

#include "skarn-lib/proxy/anytls/anytls_frame.h"
#include "skarn-lib/proxy/anytls/options.h"
#include "skarn-lib/proxy/direct/connector_slot.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/transport/dial_server.h"

namespace skarn::proxy::anytls {

// The "anytls" outbound: every TCP session is one new TLS connection to the
// server carrying one AnyTLS stream, opened with one burst (password hash,
// settings, SYN and the destination) and never awaiting an answer; every
// UDP session is one such stream towards the UDP-over-TCP marker. Nothing
// is pooled or kept between sessions. Dials through the registered
// connector, or directly.
class AnytlsHandler final : public PlainOutboundHandler {
 public:
  explicit AnytlsHandler(HandlerOptions options);
  static AnyOutboundHandler create(HandlerOptions options);

  std::optional<std::string> dialer_proxy_name() const override { return opts_.common_opts.connector; }
  asio::awaitable<void> register_connector(RemoteConnectorPtr connector) override;
  // AnyTLS { name: "<name>" }
  std::string debug_string() const override;
  std::string name() const override { return opts_.name; }
  std::optional<std::string> server() const override { return opts_.server; }
  OutboundType proto() const override { return OutboundType::AnyTls; }
  asio::awaitable<bool> support_udp() override;
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                           dns::DnsResolverPtr resolver) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(const session::Session& session,
                                                               dns::DnsResolverPtr resolver) override;
  asio::awaitable<ConnectorType> support_connector() override;
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) override;
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) override;
  // "server", "port", and "tls": true when TLS is on; never the password.
  asio::awaitable<nlohmann::json> as_map() override;

 private:
  RemoteConnectorPtr current_connector() const;
  // Dials, applies TLS, sends the opening burst naming `destination`; the
  // AnyTLS stream and the chain of the dialed connection.
  asio::awaitable<Result<transport::ServerStream>> open(const session::Session& session,
                                                        const session::SocksAddr& destination,
                                                        dns::DnsResolverPtr resolver, RemoteConnectorPtr connector);

  HandlerOptions opts_;
  std::optional<transport::Transport> tls_;
  PasswordHash hash_;
  direct::ConnectorSlot connector_;
};

}  // namespace skarn::proxy::anytls
