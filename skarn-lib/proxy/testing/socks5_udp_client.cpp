/*
 * Speaks the client side of SOCKS5 UDP over blocking sockets. An Association asks the proxy for a
 * relay address over TCP, and a UdpEnd then sends wrapped datagrams to that address; the
 * association has to stay open while the relay is in use.
 */
#include "skarn-lib/proxy/testing/socks5_udp_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace skarn::proxy::testing {

UdpEnd::UdpEnd(const char* ip) : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  // The port is left at 0, so the system picks one.
  bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

UdpEnd::~UdpEnd() { ::close(fd); }

void UdpEnd::send_to(const sockaddr_in& relay, std::uint16_t port, const std::vector<std::uint8_t>& payload,
                     std::uint8_t frag) {
  // Ten header bytes: two reserved, the fragment number, the IPv4 type, the address and the port,
  // high byte first (5353 becomes 0x14, 0xE9).
  std::vector<std::uint8_t> d{0, 0, frag, 0x01, 127, 0, 0, 1, std::uint8_t(port >> 8), std::uint8_t(port)};
  d.insert(d.end(), payload.begin(), payload.end());
  ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
}

std::optional<std::vector<std::uint8_t>> UdpEnd::receive(int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
  std::vector<std::uint8_t> buf(2048);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n <= 0) return std::nullopt;
  // The SOCKS5 header is still in front of the payload.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Association::Association(std::uint16_t port) : tcp(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok = ::connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // Greeting and request go out together; the explicit length is needed because of the embedded
  // zeros.
  const std::string request("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13);
  if (ok) ::send(tcp, request.data(), request.size(), 0);
  std::uint8_t reply[12] = {};
  std::size_t got = 0;
  while (ok && got < sizeof reply) {
    const ssize_t n = ::recv(tcp, reply + got, sizeof reply - got, 0);
    if (n <= 0) ok = false;
    else got += static_cast<std::size_t>(n);
  }
  ok = ok && reply[2] == 0x05 && reply[3] == 0x00 && reply[5] == 0x01;
  relay.sin_family = AF_INET;
  // Already in network order, so copied unchanged; meaningful only when `ok`.
  std::memcpy(&relay.sin_addr, reply + 6, 4);
  std::memcpy(&relay.sin_port, reply + 10, 2);
}

Association::~Association() { close(); }

void Association::close() {
  if (tcp >= 0) ::close(tcp);
  // Makes a second close, such as the destructor's, do nothing.
  tcp = -1;
}

}  // namespace skarn::proxy::testing
