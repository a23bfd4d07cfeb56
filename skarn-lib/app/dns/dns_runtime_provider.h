#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>

#include "skarn-lib/proxy/dns_resolver.h"
#include "skarn-lib/app/dns/rule_dispatch.h"
#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/session/session.h"

namespace skarn::dns {

// Opens the connections of one upstream client as engine connections: a
// session of kind Ignore toward the server, an outbound chosen by the rules
// (or the nameserver's own outbound), and the stream or datagram through
// it. DNS to a nameserver thus follows its interface, mark and proxy, and
// can be proxied like any other traffic. Cheap to copy.
struct DnsRuntimeProvider {
  std::optional<session::OutboundInterface> iface;
  std::optional<uint32_t> mark;
  // The nameserver's own outbound ("DIRECT" unless it names one).
  proxy::AnyOutboundHandler proxy;
  // Outbounds that must resolve their own server use this resolver.
  DnsResolverPtr resolver;
  RuleDispatchPtr rule_dispatch;

  // The session of a connection toward `server`: TCP or UDP, kind Ignore,
  // source 0.0.0.0:0 or [::]:0 by the server's family.
  session::Session session_for(session::Network network, const asio::ip::udp::endpoint& server) const;
  // The outbound for `session`, which it may give another interface.
  asio::awaitable<proxy::AnyOutboundHandler> choose(session::Session& session) const;

  asio::awaitable<Result<proxy::ProxyStreamPtr>> connect_tcp(asio::ip::udp::endpoint server) const;
  asio::awaitable<Result<proxy::ProxyDatagramPtr>> bind_udp(asio::ip::udp::endpoint server) const;
};

}  // namespace skarn::dns

namespace skarn::dns {

// One answer datagram of an outbound: its bytes (cut to the buffer) and
// its sender.
struct ReceivedDatagram {
  std::size_t size = 0;
  asio::ip::udp::endpoint from;
};

// Receives the next packet of an outbound's datagram socket. An ended
// socket fails with "dns proxy outbound is closed", a packet from a domain
// sender with "packet source addr can't be a domain for dns proxy".
asio::awaitable<Result<ReceivedDatagram>> receive_datagram(proxy::ProxyDatagram& datagram,
                                                           asio::mutable_buffer buffer);

}  // namespace skarn::dns
