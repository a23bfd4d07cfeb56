#pragma once

#include "skarn-lib/proxy/remote_connector.h"

namespace skarn::proxy::testing {

// Dials a host straight from this machine, with no interface binding: the
// test peers' stand-in for DIRECT. Names are resolved with the given
// resolver (plain lookup, no fake IP); an IP literal is dialed as it stands.
class PlainDialConnector final : public RemoteConnector {
 public:
  static RemoteConnectorPtr shared();

  std::string debug_string() const override { return "PlainDialConnector"; }
  asio::awaitable<Result<ProxyStreamPtr>> connect_stream(
      dns::DnsResolverPtr resolver, std::string host, std::uint16_t port,
      std::optional<session::OutboundInterface> iface) override;
  // An unconnected UDP socket of the destination's family (bound to
  // `source` when given).
  asio::awaitable<Result<ProxyDatagramPtr>> connect_datagram(
      dns::DnsResolverPtr resolver, std::optional<session::SocketAddr> source,
      session::SocksAddr destination, std::optional<session::OutboundInterface> iface) override;
};

// The IP to dial for `host`: the literal itself, or the resolver's answer;
// none found is the error "no address for <host>".
asio::awaitable<Result<asio::ip::address>> resolve_host(dns::DnsResolverPtr resolver,
                                                        const std::string& host);

}  // namespace skarn::proxy::testing
