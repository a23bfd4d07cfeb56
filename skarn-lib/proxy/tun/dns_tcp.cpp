/*
 * Wraps the stream in a coroutine-local TunStream, which outlives the awaited DNS-over-TCP serving
 * that answers through the hooks.
 */
#include "skarn-lib/proxy/tun/dns_tcp.h"

#include "skarn-lib/proxy/dns_over_tcp.h"
#include "skarn-lib/proxy/tun/tun_stream.h"

namespace skarn::proxy::tun {

boost::asio::awaitable<void> handle_dns_tcp(netstack::TcpStream stream, TunHooks hooks) {
  TunStream connection(std::move(stream));
  co_await serve_dns_over_tcp(connection, hooks.answer_dns);
}

}  // namespace skarn::proxy::tun
