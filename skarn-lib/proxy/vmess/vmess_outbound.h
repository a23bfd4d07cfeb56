#pragma once

#include "skarn-lib/proxy/direct/connector_slot.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/transport/dial_server.h"
#include "skarn-lib/proxy/vmess/options.h"

namespace skarn::proxy::vmess {

// The "vmess" outbound: each TCP session, and each UDP session (to its one
// destination, one chunk per datagram), is one connection to the server
// (optional TLS, then an optional WebSocket, HTTP/2 or gRPC transport)
// that starts with the VMess request. The UUID and the cipher are checked
// on every connect. Dials through the registered connector, or directly.
class VmessHandler final : public PlainOutboundHandler {
 public:
  explicit VmessHandler(HandlerOptions options);
  static AnyOutboundHandler create(HandlerOptions options);

  std::optional<std::string> dialer_proxy_name() const override { return opts_.common_opts.connector; }
  asio::awaitable<void> register_connector(RemoteConnectorPtr connector) override;
  // Vmess { name: "<name>" }
  std::string debug_string() const override;
  std::string name() const override { return opts_.name; }
  std::optional<std::string> server() const override { return opts_.server; }
  OutboundType proto() const override { return OutboundType::Vmess; }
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
  // "server", "port", "alter-id", "cipher", and "tls": true when TLS is on;
  // never the UUID.
  asio::awaitable<nlohmann::json> as_map() override;

 private:
  RemoteConnectorPtr current_connector() const;
  // Dials, applies the transports and sends the request.
  asio::awaitable<Result<transport::ServerStream>> open(const session::Session& session,
                                                        dns::DnsResolverPtr resolver, RemoteConnectorPtr connector,
                                                        std::uint8_t command);

  HandlerOptions opts_;
  direct::ConnectorSlot connector_;
};

}  // namespace skarn::proxy::vmess
