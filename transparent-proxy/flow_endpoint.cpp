/*
 * Turns an IP address in text, a port and a transport into a socket address or the engine's binary
 * record, and back again. A colon in the address text decides the family, so the same test steers
 * description(), sockaddr() and record(). The outward conversions refuse port 0 and any text
 * inet_pton does not take, such as a host name.
 */
#include "transparent-proxy/flow_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace corvane::transparent {

std::string FlowEndpoint::description() const {
  return (isIPv6() ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

kit::Result<sockaddr_storage> FlowEndpoint::sockaddr(socklen_t& length) const {
  // Zero-filled so that the fields not set below, such as the IPv6 flow info and scope id, are 0.
  sockaddr_storage storage{};
  if (port == 0) return kit::make_error("invalidEndpoint", "The endpoint has no port.");
  if (isIPv6()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1)
      return kit::make_error("invalidEndpoint", "The address '" + address + "' does not parse.");
    // The length is written only on success; after an error the caller's value is unchanged.
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1)
      return kit::make_error("invalidEndpoint", "The address '" + address + "' does not parse.");
    length = sizeof(sockaddr_in);
  }
  return storage;
}

kit::Result<FlowEndpoint> FlowEndpoint::fromSockaddr(const sockaddr_storage& storage, Transport transport) {
  char text[INET6_ADDRSTRLEN] = {};
  FlowEndpoint e;
  e.transport = transport;
  if (storage.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    e.port = ntohs(a->sin_port);
  } else if (storage.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
    else inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    e.port = ntohs(a->sin6_port);
  } else {
    return kit::make_error("invalidEndpoint", "The socket address is neither IPv4 nor IPv6.");
  }
  e.address = text;
  return e;
}

kit::Result<kit::Bytes> FlowEndpoint::record() const {
  std::uint8_t raw[16];
  std::size_t n = 4;
  std::uint8_t kind = 1;
  if (isIPv6()) {
    if (inet_pton(AF_INET6, address.c_str(), raw) != 1)
      return kit::make_error("invalidEndpoint", "The address '" + address + "' does not parse.");
    n = 16;
    kind = 2;
  } else if (inet_pton(AF_INET, address.c_str(), raw) != 1) {
    return kit::make_error("invalidEndpoint", "The address '" + address + "' does not parse.");
  }
  if (port == 0) return kit::make_error("invalidEndpoint", "The endpoint has no port.");
  kit::Bytes out = {1, static_cast<std::uint8_t>(transport), kind, static_cast<std::uint8_t>(port >> 8),
                    static_cast<std::uint8_t>(port), 0, 0, 0, 0, 0, static_cast<std::uint8_t>(n)};
  out.insert(out.end(), raw, raw + n);
  return out;
}

kit::Result<FlowEndpoint> FlowEndpoint::fromRecord(kit::ByteView r) {
  auto bad = kit::make_error("invalidEndpoint", "The endpoint record is malformed.");
  if (r.size() < 11 || r[0] != 1 || (r[1] != 1 && r[1] != 2)) return bad;
  // The length takes two bytes, big-endian. The size test above must come first, as it makes sure
  // that bytes 9 and 10 exist.
  const std::size_t n = (std::size_t{r[9]} << 8) | r[10];
  // The size must match exactly, so both a cut record and trailing bytes are refused.
  if (r.size() != 11 + n) return bad;
  FlowEndpoint e;
  e.transport = static_cast<Transport>(r[1]);
  e.port = static_cast<std::uint16_t>((r[3] << 8) | r[4]);
  char text[INET6_ADDRSTRLEN] = {};
  // Kind and length must agree: kind 1 with 4 bytes, kind 2 with 16. inet_ntop therefore reads
  // within the record.
  if (r[2] == 1 && n == 4) inet_ntop(AF_INET, r.data() + 11, text, sizeof text);
  else if (r[2] == 2 && n == 16) inet_ntop(AF_INET6, r.data() + 11, text, sizeof text);
  else if (r[2] == 3) return kit::make_error("invalidEndpoint", "A domain endpoint has no socket address.");
  else return bad;
  e.address = text;
  return e;
}

}  // namespace corvane::transparent
