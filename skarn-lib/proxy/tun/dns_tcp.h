#pragma once

#include <boost/asio/awaitable.hpp>

#include "skarn-lib/proxy/tun/tun_hooks.h"
#include "skarn-netstack/tcp_stream.h"

namespace skarn::proxy::tun {

// One hijacked TCP connection to port 53: length-prefixed queries answered
// through the resolver, one after another, until the client closes or a
// step fails. Dropping the stream at the end closes the connection.
boost::asio::awaitable<void> handle_dns_tcp(netstack::TcpStream stream, TunHooks hooks);

}  // namespace skarn::proxy::tun
