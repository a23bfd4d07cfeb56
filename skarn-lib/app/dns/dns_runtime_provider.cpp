/*
 * Opens streams and datagram sessions toward a nameserver through an outbound. connect_tcp() and
 * bind_udp() take the same steps: build a session, let choose() pick the outbound, then have that
 * outbound connect with the provider's resolver. The session is passed to choose() by reference,
 * so what the rules change in it reaches the connect call. receive_datagram() reads one packet
 * from such a datagram session and turns its sender into a UDP endpoint.
 */
#include "skarn-lib/app/dns/dns_runtime_provider.h"

#include "skarn-lib/common/io/io_error.h"

namespace skarn::dns {

session::Session DnsRuntimeProvider::session_for(session::Network network,
                                                 const asio::ip::udp::endpoint& server) const {
  session::Session s;
  s.network = network;
  s.kind = session::Type::Ignore;
  s.source = server.address().is_v6() ? session::SocketAddr(asio::ip::address_v6::any(), 0)
                                      : session::SocketAddr(asio::ip::address_v4::any(), 0);
  s.destination = session::SocksAddr(session::SocketAddr(server));
  s.iface = iface;
  s.packet_mark = mark;
  return s;
}

asio::awaitable<proxy::AnyOutboundHandler> DnsRuntimeProvider::choose(session::Session& session) const {
  if (rule_dispatch) {
    // A null choice falls through to the nameserver's own outbound, just as a missing rule
    // dispatcher does.
    if (auto chosen = co_await rule_dispatch->try_select(session)) co_return chosen;
  }
  co_return proxy;
}

asio::awaitable<Result<proxy::ProxyStreamPtr>> DnsRuntimeProvider::connect_tcp(asio::ip::udp::endpoint server) const {
  session::Session s = session_for(session::Network::Tcp, server);
  proxy::AnyOutboundHandler outbound = co_await choose(s);
  auto stream = co_await outbound->connect_stream(s, resolver);
  if (!stream.ok()) co_return std::move(stream).error();
  co_return proxy::ProxyStreamPtr(std::move(stream).value());
}

asio::awaitable<Result<proxy::ProxyDatagramPtr>> DnsRuntimeProvider::bind_udp(asio::ip::udp::endpoint server) const {
  session::Session s = session_for(session::Network::Udp, server);
  proxy::AnyOutboundHandler outbound = co_await choose(s);
  auto datagram = co_await outbound->connect_datagram(s, resolver);
  if (!datagram.ok()) co_return std::move(datagram).error();
  co_return proxy::ProxyDatagramPtr(std::move(datagram).value());
}

asio::awaitable<Result<ReceivedDatagram>> receive_datagram(proxy::ProxyDatagram& datagram,
                                                           asio::mutable_buffer buffer) {
  session::SocksAddr from;
  auto r = co_await datagram.recv_from(buffer, from);
  // Tested before the general failure below, which would otherwise report the ended socket as a
  // plain I/O error.
  if (r.ec == asio::error::eof) co_return skarn::io_error(skarn::IoKind::Other, "dns proxy outbound is closed");
  if (!r.ok()) co_return SkarnError::io(r.ec);
  const session::SocketAddr* ip = from.ip();
  if (!ip)
    co_return skarn::io_error(skarn::IoKind::Other, "packet source addr can't be a domain for dns proxy");
  co_return ReceivedDatagram{r.n, ip->udp()};
}

}  // namespace skarn::dns
