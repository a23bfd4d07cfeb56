#pragma once

#include "skarn-lib/proxy/direct/connector_slot.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/transport/dial_server.h"
#include "skarn-lib/proxy/vless/options.h"

namespace skarn::proxy::vless {

// The "vless" outbound: each TCP session, and each UDP session, is one
// connection to the server (optional TLS, then an optional WebSocket,
// HTTP/2 or gRPC transport) whose request leaves with the first bytes
// written. UDP is length-prefixed packets to the session's destination, or
// XUDP frames with the Vision flow. The UUID is checked on every connect.
// Dials through the registered connector, or directly.
class VlessHandler final : public PlainOutboundHandler {
 public:
  explicit VlessHandler(HandlerOptions options);
  static AnyOutboundHandler create(HandlerOptions options);

  std::optional<std::string> dialer_proxy_name() const override { return opts_.common_opts.connector; }
  asio::awaitable<void> register_connector(RemoteConnectorPtr connector) override;
  // Vless { name: "<name>" }
  std::string debug_string() const override;
  std::string name() const override { return opts_.name; }
  std::optional<std::string> server() const override { return opts_.server; }
  OutboundType proto() const override { return OutboundType::Vless; }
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
  // "server", "port", and "tls": true when TLS is on; never the UUID.
  asio::awaitable<nlohmann::json> as_map() override;

 private:
  RemoteConnectorPtr current_connector() const;
  // Dials, applies the transports and wraps the connection in the VLESS
  // stream (nothing of VLESS is sent yet).
  asio::awaitable<Result<transport::ServerStream>> open(const session::Session& session,
                                                        dns::DnsResolverPtr resolver, RemoteConnectorPtr connector,
                                                        bool udp);

  HandlerOptions opts_;
  direct::ConnectorSlot connector_;
};

}  // namespace skarn::proxy::vless
