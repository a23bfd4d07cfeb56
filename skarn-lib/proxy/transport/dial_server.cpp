/*
 * Opens a connection to a proxy server and wraps it in the optional TLS and transport layers,
 * returning the finished stream with the hops it passed through. An error from either step is
 * handed back unchanged.
 */
#include "skarn-lib/proxy/transport/dial_server.h"

#include "skarn-lib/proxy/chained_stream.h"
#include "skarn-lib/proxy/transport/transport.h"

namespace skarn::proxy::transport {

// `tls` and `transport` are references held across suspension points, so the caller must keep both
// alive until the coroutine completes.
asio::awaitable<Result<ServerStream>> dial_server(RemoteConnectorPtr connector, dns::DnsResolverPtr resolver,
                                                  std::string host, std::uint16_t port,
                                                  std::optional<session::OutboundInterface> iface,
                                                  const std::optional<Transport>& tls,
                                                  const std::optional<Transport>& transport) {
  auto dialed = co_await connector->connect_stream(std::move(resolver), std::move(host), port, std::move(iface));
  if (!dialed.ok()) co_return std::move(dialed).error();
  ProxyStreamPtr stream = std::move(dialed).value();
  // Read before the stream is moved into the layers, after which `stream` is empty and can no
  // longer be asked.
  auto chain = chain_of(*stream);
  auto layered = co_await apply_slots(std::move(stream), tls, transport);
  if (!layered.ok()) co_return std::move(layered).error();
  co_return ServerStream{std::move(layered).value(), std::move(chain)};
}

}  // namespace skarn::proxy::transport
