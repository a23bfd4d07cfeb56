/*
 * Opens a TCP stream or a UDP socket to a given target without any proxy in between. The stream
 * path turns the host into one address and dials just that one, while the datagram path leaves
 * resolving to the DirectDatagram it returns. Failures come back as error results.
 */
#include "skarn-lib/proxy/direct/direct_connector.h"

#include "skarn-lib/proxy/net/socket_helpers.h"
#include "skarn-lib/proxy/direct/direct_datagram.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::proxy::direct {

namespace ip = asio::ip;

// The static is built on first use, thread-safely, and the returned reference stays valid until
// program exit.
const std::shared_ptr<DirectConnector>& DirectConnector::shared() {
  static const auto instance = std::make_shared<DirectConnector>();
  return instance;
}

asio::awaitable<Result<ProxyStreamPtr>> DirectConnector::connect_stream(
    dns::DnsResolverPtr resolver, std::string host, std::uint16_t port,
    std::optional<session::OutboundInterface> iface) {
  boost::system::error_code ec;
  // An IP literal parses here and the resolver is not touched; any other text goes through it.
  auto addr = ip::make_address(host, ec);
  if (ec) {
    auto found = co_await resolver->resolve(host, false);
    if (!found) co_return io_error(IoKind::Other, fmt::format("can't resolve dns: {}", found.error()));
    // The lookup itself worked but held no address, which is distinct from the failure above.
    if (!*found) co_return io_error(IoKind::Other, "no dns result");
    addr = **found;
  }
  auto socket = co_await net::new_tcp_stream(session::SocketAddr(addr, port), std::move(iface));
  if (!socket) co_return std::move(socket).error();
  co_return ProxyStreamPtr(std::make_unique<SocketStream>(std::move(*socket)));
}

asio::awaitable<Result<ProxyDatagramPtr>> DirectConnector::connect_datagram(
    dns::DnsResolverPtr resolver, std::optional<session::SocketAddr> source,
    session::SocksAddr destination, std::optional<session::OutboundInterface> iface) {
  auto socket = co_await net::new_udp_socket_async(std::move(source), std::move(iface),
                                                        destination.try_to_ip());
  if (!socket) co_return std::move(socket).error();
  // The family must be read before the socket is moved. It picks the one slot to fill, which meets
  // DirectDatagram's rule that at least one socket exists.
  const bool v6 = socket->local_endpoint().address().is_v6();
  std::optional<ip::udp::socket> v4_slot, v6_slot;
  (v6 ? v6_slot : v4_slot).emplace(std::move(*socket));
  co_return ProxyDatagramPtr(
      std::make_unique<DirectDatagram>(std::move(v4_slot), std::move(v6_slot), std::move(resolver)));
}

}  // namespace skarn::proxy::direct
