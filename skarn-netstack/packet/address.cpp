#include "skarn-netstack/packet/address.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace skarn::netstack::packet {

bool IpAddr::parse(const std::string& text, IpAddr& out) {
  IpAddr r;
  if (inet_pton(AF_INET, text.c_str(), r.bytes.data()) == 1) {
    out = r;
    return true;
  }
  r.v6 = true;
  if (inet_pton(AF_INET6, text.c_str(), r.bytes.data()) == 1) {
    out = r;
    return true;
  }
  return false;
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string SocketAddr::to_string() const {
  if (ip.v6) return fmt::format("[{}]:{}", ip.to_string(), port);
  return fmt::format("{}:{}", ip.to_string(), port);
}

}  // namespace skarn::netstack::packet
