#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>

#include <utility>

// Connected loopback TCP sockets for the targets that drive a server over a
// real socket. One listening socket serves the whole run and both ends reset
// on close, so millions of inputs leave no TIME_WAIT behind to use up ports.
namespace skarn::fuzz {

inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> tcp_socket_pair(
    boost::asio::io_context& io) {
  namespace ip = boost::asio::ip;
  static boost::asio::io_context listener_context;
  static ip::tcp::acceptor acceptor(listener_context, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  // libFuzzer's time-out alarm interrupts blocking calls: try again.
  boost::system::error_code ec;
  ip::tcp::socket client(io);
  do {
    if (client.is_open()) client.close(ec);
    client.connect(acceptor.local_endpoint(), ec);
  } while (ec == boost::asio::error::interrupted);
  if (ec) boost::asio::detail::throw_error(ec, "connect");
  // A connection given up after an interruption may still be queued: take
  // the one whose peer is this client.
  const ip::tcp::endpoint client_end = client.local_endpoint();
  ip::tcp::socket server(io);
  for (;;) {
    if (server.is_open()) server.close(ec);
    acceptor.accept(server, ec);
    if (ec == boost::asio::error::interrupted) continue;
    if (ec) boost::asio::detail::throw_error(ec, "accept");
    if (server.remote_endpoint(ec) == client_end) break;
  }
  for (ip::tcp::socket* s : {&client, &server}) {
    s->set_option(ip::tcp::no_delay(true));
    s->set_option(boost::asio::socket_base::linger(true, 0));
  }
  return {std::move(client), std::move(server)};
}

}  // namespace skarn::fuzz
