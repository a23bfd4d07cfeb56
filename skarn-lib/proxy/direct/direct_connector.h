#pragma once

#include "skarn-lib/proxy/remote_connector.h"

namespace skarn::proxy::direct {

// Dials directly, for proxy outbounds reaching their own servers. Stateless;
// one shared instance serves everyone.
class DirectConnector final : public RemoteConnector {
 public:
  static const std::shared_ptr<DirectConnector>& shared();

  std::string debug_string() const override { return "DirectConnector"; }
  asio::awaitable<Result<ProxyStreamPtr>> connect_stream(
      dns::DnsResolverPtr resolver, std::string host, std::uint16_t port,
      std::optional<session::OutboundInterface> iface) override;
  asio::awaitable<Result<ProxyDatagramPtr>> connect_datagram(
      dns::DnsResolverPtr resolver, std::optional<session::SocketAddr> source,
      session::SocksAddr destination, std::optional<session::OutboundInterface> iface) override;
};

}  // namespace skarn::proxy::direct
