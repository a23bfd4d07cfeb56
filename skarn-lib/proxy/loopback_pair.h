#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <utility>

// Connected sockets on 127.0.0.1, made with blocking calls: for tests and
// benchmarks that need real kernel sockets without a server.
namespace skarn::proxy {

inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> loopback_tcp_pair(
    boost::asio::io_context& ioc) {
  namespace ip = boost::asio::ip;
  ip::tcp::acceptor acceptor(ioc, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  ip::tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  ip::tcp::socket server = acceptor.accept();
  client.set_option(ip::tcp::no_delay(true));
  server.set_option(ip::tcp::no_delay(true));
  return {std::move(client), std::move(server)};
}

inline boost::asio::ip::udp::socket loopback_udp_socket(boost::asio::io_context& ioc) {
  namespace ip = boost::asio::ip;
  return ip::udp::socket(ioc, ip::udp::endpoint(ip::address_v4::loopback(), 0));
}

}  // namespace skarn::proxy
