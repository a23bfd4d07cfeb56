#pragma once

#include "skarn-lib/proxy/direct/connector_slot.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/transport/dial_server.h"
#include "skarn-lib/proxy/trojan/options.h"

namespace skarn::proxy::trojan {

// The "trojan" outbound: each TCP session and each UDP session is one
// connection to the server (TLS, then an optional WebSocket or gRPC
// transport) that starts with the Trojan request; the server sends no reply
// header. Dials through the registered connector, or directly.
class TrojanHandler final : public PlainOutboundHandler {
 public:
  explicit TrojanHandler(HandlerOptions options);
  static AnyOutboundHandler create(HandlerOptions options);

  std::optional<std::string> dialer_proxy_name() const override { return opts_.common_opts.connector; }
  asio::awaitable<void> register_connector(RemoteConnectorPtr connector) override;
  // Trojan { name: "<name>" }
  std::string debug_string() const override;
  std::string name() const override { return opts_.name; }
  std::optional<std::string> server() const override { return opts_.server; }
  OutboundType proto() const override { return OutboundType::Trojan; }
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
  // Dials, applies the transports and sends the request.
  asio::awaitable<Result<transport::ServerStream>> open(const session::Session& session,
                                                        dns::DnsResolverPtr resolver, RemoteConnectorPtr connector,
                                                        std::uint8_t command);

  HandlerOptions opts_;
  std::optional<transport::Transport> tls_;
  std::string digest_;  // of the password; what goes on the wire
  direct::ConnectorSlot connector_;
};

}  // namespace skarn::proxy::trojan
