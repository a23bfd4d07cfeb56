#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "skarn-lib/common/result.h"
#include "skarn-lib/session/socks_addr.h"

// What every inbound does to its sockets.
namespace skarn::proxy::inbound {

// Keep-alive on, 10 s idle, 1 s between probes, 3 probes, then no-delay; the
// first option that cannot be set is the error.
Result<void> apply_tcp_options(boost::asio::ip::tcp::socket& socket);

// A listening socket on `addr`: address reuse, backlog 1024; the one
// parked on `addr` by a stopped listener when there is one (ListenerHold).
Result<boost::asio::ip::tcp::acceptor> new_tcp_listener(const boost::asio::any_io_executor& executor,
                                                        const session::SocketAddr& addr);

}  // namespace skarn::proxy::inbound
