/*
 * Opens connections through another outbound handler, giving it a fresh session for the hop and
 * the connector it dials through. Both connect methods take the same path: fill the session, await
 * the handler, then return its error unchanged or add its name to the chain. The result goes out
 * as a plain stream or datagram pointer.
 */
#include "skarn-lib/proxy/proxy_connector.h"

#include "skarn-lib/common/log.h"

namespace skarn::proxy {

ProxyConnector::ProxyConnector(AnyOutboundHandler proxy, RemoteConnectorPtr connector)
    : proxy_(std::move(proxy)), connector_(std::move(connector)) {}

std::string ProxyConnector::debug_string() const {
  return fmt::format("ProxyConnector {{ proxy: {} }}", proxy_->debug_string());
}

asio::awaitable<Result<ProxyStreamPtr>> ProxyConnector::connect_stream(
    dns::DnsResolverPtr resolver, std::string host, std::uint16_t port,
    std::optional<session::OutboundInterface> iface) {
  session::Session hop;
  hop.network = session::Network::Tcp;
  hop.kind = session::Type::Ignore;
  // host is passed without a move because the trace line below still uses it; a host that domain()
  // refuses ends the call before the handler is asked to dial.
  auto destination = session::SocksAddr::domain(host, port);
  if (!destination.ok()) co_return std::move(destination).error();
  hop.destination = std::move(destination).value();
  hop.iface = std::move(iface);
  log::trace("skarn::proxy", "proxy connector `{}` connecting to {}:{}", proxy_->name(), host, port);
  auto stream = co_await proxy_->connect_stream_with_connector(hop, std::move(resolver), connector_);
  if (!stream.ok()) co_return std::move(stream).error();
  ChainedStreamPtr s = std::move(stream).value();
  // Must come before the conversion below, since ProxyStream has no append_to_chain.
  s->append_to_chain(proxy_->name());
  co_return ProxyStreamPtr(std::move(s));
}

// The source address is unnamed because it is not used: the session carries only the destination
// and the interface.
asio::awaitable<Result<ProxyDatagramPtr>> ProxyConnector::connect_datagram(
    dns::DnsResolverPtr resolver, std::optional<session::SocketAddr>,
    session::SocksAddr destination, std::optional<session::OutboundInterface> iface) {
  session::Session hop;
  hop.network = session::Network::Udp;
  hop.kind = session::Type::Ignore;
  hop.destination = std::move(destination);
  hop.iface = std::move(iface);
  auto dgram = co_await proxy_->connect_datagram_with_connector(hop, std::move(resolver), connector_);
  if (!dgram.ok()) co_return std::move(dgram).error();
  ChainedDatagramPtr d = std::move(dgram).value();
  d->append_to_chain(proxy_->name());
  co_return ProxyDatagramPtr(std::move(d));
}

}  // namespace skarn::proxy
