#pragma once

#include <chrono>

#include "skarn-lib/proxy/direct/connector_slot.h"
#include "skarn-lib/proxy/http/options.h"
#include "skarn-lib/proxy/outbound_handler.h"

namespace skarn::proxy::http {

// The "http" outbound: TCP sessions through a remote HTTP proxy by CONNECT,
// optionally over TLS and through a dialer proxy. No UDP.
class HttpHandler final : public PlainOutboundHandler {
 public:
  explicit HttpHandler(HandlerOptions options,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10));
  static AnyOutboundHandler create(HandlerOptions options);

  std::optional<std::string> dialer_proxy_name() const override { return opts_.common_opts.connector; }
  asio::awaitable<void> register_connector(RemoteConnectorPtr connector) override;
  // Http { name: "<name>", tls: <bool> }
  std::string debug_string() const override;
  std::string name() const override { return opts_.name; }
  std::optional<std::string> server() const override { return opts_.server; }
  OutboundType proto() const override { return OutboundType::Http; }
  asio::awaitable<bool> support_udp() override;
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& session,
                                                           dns::DnsResolverPtr resolver) override;
  // "HTTP CONNECT does not support UDP".
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(
      const session::Session& session, dns::DnsResolverPtr resolver) override;
  asio::awaitable<ConnectorType> support_connector() override;
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver,
      RemoteConnectorPtr connector) override;
  asio::awaitable<nlohmann::json> as_map() override;

 private:
  HandlerOptions opts_;
  std::chrono::milliseconds deadline_;
  direct::ConnectorSlot connector_;
};

// The CONNECT request for `destination` (authority checked for control
// bytes and spaces: "HTTP CONNECT authority contains invalid characters").
Result<std::string> connect_request(const session::SocksAddr& destination,
                                    const std::optional<std::string>& user,
                                    const std::optional<std::string>& password);

// Runs the CONNECT exchange on `stream` under one deadline; reads the reply
// header byte by byte so nothing after it is consumed.
asio::awaitable<Result<void>> http_connect_handshake(ProxyStream& stream, const std::string& request,
                                                     std::chrono::milliseconds deadline);

}  // namespace skarn::proxy::http
