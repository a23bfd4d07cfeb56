#include "skarn-netstack/endpoint.h"

#include <cstring>

namespace skarn::netstack {

boost::asio::ip::address to_asio(const packet::IpAddr& ip) {
  if (ip.v6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip.data(), 16);
    return boost::asio::ip::address_v6(b);
  }
  boost::asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), ip.data(), 4);
  return boost::asio::ip::address_v4(b);
}

packet::IpAddr from_asio(const boost::asio::ip::address& ip) {
  if (ip.is_v6()) return packet::IpAddr::from_v6_bytes(ip.to_v6().to_bytes().data());
  return packet::IpAddr::from_v4_bytes(ip.to_v4().to_bytes().data());
}

}  // namespace skarn::netstack
