#pragma once

#include "skarn-lib/proxy/outbound_handler.h"

namespace skarn::proxy {

// A connector that opens its streams and datagram sockets through an
// outbound handler: how an outbound with a dialer proxy reaches its server.
// `connector` is what `proxy` itself dials through (DirectConnector or
// another ProxyConnector). Immutable; shared.
class ProxyConnector final : public RemoteConnector {
 public:
  ProxyConnector(AnyOutboundHandler proxy, RemoteConnectorPtr connector);

  // ProxyConnector { proxy: <handler debug text> }
  std::string debug_string() const override;
  // The hop's session: TCP, kind Ignore, destination the domain form of
  // `host` (even when it spells an IP). Appends the proxy's name to the chain.
  asio::awaitable<Result<ProxyStreamPtr>> connect_stream(
      dns::DnsResolverPtr resolver, std::string host, std::uint16_t port,
      std::optional<session::OutboundInterface> iface) override;
  asio::awaitable<Result<ProxyDatagramPtr>> connect_datagram(
      dns::DnsResolverPtr resolver, std::optional<session::SocketAddr> source,
      session::SocksAddr destination, std::optional<session::OutboundInterface> iface) override;

 private:
  AnyOutboundHandler proxy_;
  RemoteConnectorPtr connector_;
};

}  // namespace skarn::proxy
