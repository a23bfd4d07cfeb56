#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/proxy_datagram.h"
#include "skarn-lib/proxy/proxy_stream.h"
#include "skarn-lib/session/outbound_interface.h"
#include "skarn-lib/session/socks_addr.h"

namespace skarn::proxy {

// Something that opens a stream or a datagram socket towards a remote host
// on behalf of another handler: DirectConnector dials directly,
// ProxyConnector dials through an outbound (a dialer proxy). A protocol
// outbound with a registered connector reaches its own server through it.
class RemoteConnector {
 public:
  virtual ~RemoteConnector() = default;

  virtual std::string debug_string() const = 0;
  // The returned stream may be a ChainedStream carrying the hops' chain
  // (see chain_of in outbound_handler.h).
  virtual asio::awaitable<Result<ProxyStreamPtr>> connect_stream(
      dns::DnsResolverPtr resolver, std::string host, std::uint16_t port,
      std::optional<session::OutboundInterface> iface) = 0;
  virtual asio::awaitable<Result<ProxyDatagramPtr>> connect_datagram(
      dns::DnsResolverPtr resolver, std::optional<session::SocketAddr> source,
      session::SocksAddr destination, std::optional<session::OutboundInterface> iface) = 0;
};

using RemoteConnectorPtr = std::shared_ptr<RemoteConnector>;

}  // namespace skarn::proxy
