/*
 * Carries datagrams over a UDP socket, turning asio's completions into IoResult values instead of
 * exceptions.
 */
#include "skarn-lib/proxy/socket_datagram.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace skarn::proxy {

asio::awaitable<IoResult> SocketDatagram::recv_from(asio::mutable_buffer buffer,
                                                    session::SocksAddr& from) {
  asio::ip::udp::endpoint peer;
  auto [ec, n] = co_await socket_.async_receive_from(buffer, peer, asio::as_tuple(asio::use_awaitable));
  // On failure `from` keeps its earlier value, as `peer` holds no sender.
  if (!ec) from = session::SocksAddr(peer);
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> SocketDatagram::send_to(asio::const_buffer payload,
                                                  const session::SocksAddr& to) {
  const session::SocketAddr* ip = to.ip();
  if (!ip) co_return IoResult{asio::error::invalid_argument, 0};
  auto [ec, n] = co_await socket_.async_send_to(payload, ip->udp(), asio::as_tuple(asio::use_awaitable));
  co_return IoResult{ec, n};
}

void SocketDatagram::cancel() {
  ErrorCode ec;
  // Pending operations complete with operation_aborted, which their callers get in the IoResult;
  // the socket stays open.
  socket_.cancel(ec);
}

}  // namespace skarn::proxy
