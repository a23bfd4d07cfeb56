#pragma once

#include <chrono>

#include "skarn-lib/proxy/http/options.h"
#include "skarn-lib/proxy/server_outbound.h"

namespace skarn::proxy::http {

// The "http" outbound: TCP sessions through a remote HTTP proxy by CONNECT,
// optionally over TLS and through a dialer proxy. No UDP.
class HttpHandler final : public ServerOutboundHandler {
 public:
  explicit HttpHandler(HandlerOptions options,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10));
  static AnyOutboundHandler create(HandlerOptions options);

  // Http { name: "<name>", tls: <bool> }
  std::string debug_string() const override;
  // "HTTP CONNECT does not support UDP".
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(
      const session::Session& session, dns::DnsResolverPtr resolver) override;
  asio::awaitable<ConnectorType> support_connector() override;
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(
      const session::Session& session, dns::DnsResolverPtr resolver,
      RemoteConnectorPtr connector) override;
  // The server's view with "username" when set; never the password.
  asio::awaitable<nlohmann::json> as_map() override;

 private:
  HandlerOptions opts_;
  std::chrono::milliseconds deadline_;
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
