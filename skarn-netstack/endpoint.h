#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "skarn-netstack/packet/address.h"

// Conversions between the stack's addresses and Asio's.
namespace skarn::netstack {

boost::asio::ip::address to_asio(const packet::IpAddr& ip);
packet::IpAddr from_asio(const boost::asio::ip::address& ip);
inline boost::asio::ip::tcp::endpoint to_tcp_endpoint(const packet::SocketAddr& a) {
  return {to_asio(a.ip), a.port};
}
inline boost::asio::ip::udp::endpoint to_udp_endpoint(const packet::SocketAddr& a) {
  return {to_asio(a.ip), a.port};
}
template <typename Endpoint>
packet::SocketAddr from_endpoint(const Endpoint& e) {
  return {from_asio(e.address()), e.port()};
}

}  // namespace skarn::netstack
