/*
 * Converts addresses between the packet stack's form, a byte array with a v6 flag, and the
 * session's Asio form, and tests stack addresses for multicast.
 */
#include "skarn-lib/proxy/tun/addresses.h"

namespace skarn::proxy::tun {

namespace ip = boost::asio::ip;

session::SocketAddr to_session_addr(const netstack::packet::SocketAddr& addr) {
  if (addr.ip.v6) {
    ip::address_v6::bytes_type b;
    std::copy(addr.ip.bytes.begin(), addr.ip.bytes.end(), b.begin());
    return session::SocketAddr(ip::address_v6(b), addr.port);
  }
  ip::address_v4::bytes_type b;
  // An IPv4 address takes only the first four bytes of the array; copying all of it would overrun
  // b.
  std::copy(addr.ip.bytes.begin(), addr.ip.bytes.begin() + 4, b.begin());
  return session::SocketAddr(ip::address_v4(b), addr.port);
}

std::optional<netstack::packet::SocketAddr> to_stack_addr(const session::SocksAddr& addr) {
  const session::SocketAddr* s = addr.ip();
  if (!s) return std::nullopt;
  netstack::packet::SocketAddr out;
  out.port = s->port;
  if (s->ip.is_v6()) {
    auto b = s->ip.to_v6().to_bytes();
    out.ip.v6 = true;
    std::copy(b.begin(), b.end(), out.ip.bytes.begin());
  } else {
    auto b = s->ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.ip.bytes.begin());
  }
  return out;
}

bool is_multicast(const netstack::packet::IpAddr& ip) {
  return ip.v6 ? ip.bytes[0] == 0xff : (ip.bytes[0] & 0xf0) == 0xe0;
}

}  // namespace skarn::proxy::tun
