/*
 * Opens ordinary TCP and UDP sockets on the executor of the calling coroutine and wraps them as
 * proxy streams and datagrams. Both paths turn a host name into an address through the same
 * helper, and failures come back as error results. The interface argument is ignored.
 */
#include "skarn-lib/proxy/testing/plain_dial_connector.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/socket_datagram.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::proxy::testing {

namespace ip = boost::asio::ip;

RemoteConnectorPtr PlainDialConnector::shared() {
  static const RemoteConnectorPtr instance = std::make_shared<PlainDialConnector>();
  return instance;
}

asio::awaitable<Result<asio::ip::address>> resolve_host(dns::DnsResolverPtr resolver,
                                                        const std::string& host) {
  ErrorCode ec;
  auto literal = ip::make_address(host, ec);
  if (!ec) co_return literal;
  if (!resolver) co_return io_error(IoKind::Other, "no address for " + host);
  std::string name = host;
  auto answer = co_await resolver->resolve(std::move(name), false);
  if (!answer.ok()) co_return std::move(answer).error();
  if (!answer->has_value()) co_return io_error(IoKind::Other, "no address for " + host);
  co_return **answer;
}

asio::awaitable<Result<ProxyStreamPtr>> PlainDialConnector::connect_stream(
    dns::DnsResolverPtr resolver, std::string host, std::uint16_t port,
    std::optional<session::OutboundInterface>) {
  auto addr = co_await resolve_host(std::move(resolver), host);
  if (!addr.ok()) co_return std::move(addr).error();
  ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect({*addr, port}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return SkarnError::io(ec);
  // The error code is not looked at: a socket that refuses the option is still usable.
  socket.set_option(ip::tcp::no_delay(true), ec);
  co_return ProxyStreamPtr(std::make_unique<SocketStream>(std::move(socket)));
}

asio::awaitable<Result<ProxyDatagramPtr>> PlainDialConnector::connect_datagram(
    dns::DnsResolverPtr resolver, std::optional<session::SocketAddr> source,
    session::SocksAddr destination, std::optional<session::OutboundInterface>) {
  // The address is needed only to pick the socket's family; a name that resolves to ::1 gives an
  // IPv6 socket. The socket stays unconnected, so the destination goes with each send.
  bool v6 = false;
  if (auto ip_addr = destination.try_to_ip()) {
    v6 = ip_addr->is_v6();
  } else {
    const std::string host = destination.host();
    auto addr = co_await resolve_host(std::move(resolver), host);
    if (!addr.ok()) co_return std::move(addr).error();
    v6 = addr->is_v6();
  }
  ip::udp::socket socket(co_await asio::this_coro::executor);
  ErrorCode ec;
  socket.open(v6 ? ip::udp::v6() : ip::udp::v4(), ec);
  if (ec) co_return SkarnError::io(ec);
  // Port 0 lets the system choose a free port. A `source` of the other family makes the bind fail,
  // and that error is returned.
  ip::udp::endpoint local = source ? source->udp()
                                   : ip::udp::endpoint(v6 ? ip::udp::v6() : ip::udp::v4(), 0);
  socket.bind(local, ec);
  if (ec) co_return SkarnError::io(ec);
  co_return ProxyDatagramPtr(std::make_unique<SocketDatagram>(std::move(socket)));
}

}  // namespace skarn::proxy::testing
