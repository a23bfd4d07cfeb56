#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <vector>

// A SOCKS5 UDP client written out by hand, for listener tests.
namespace skarn::proxy::testing {

// A UDP socket on `ip`, and SOCKS5 datagrams (to 127.0.0.1:port) sent from it.
struct UdpEnd {
  explicit UdpEnd(const char* ip);
  ~UdpEnd();
  UdpEnd(const UdpEnd&) = delete;
  UdpEnd& operator=(const UdpEnd&) = delete;
  void send_to(const sockaddr_in& relay, std::uint16_t port, const std::vector<std::uint8_t>& payload,
               std::uint8_t frag = 0);
  std::optional<std::vector<std::uint8_t>> receive(int wait_ms = 1000);

  int fd;
  bool bound = false;
};

// The control connection of one UDP ASSOCIATE (no authentication).
struct Association {
  explicit Association(std::uint16_t port);
  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;
  void close();

  int tcp;
  bool ok = false;
  sockaddr_in relay{};
};

}  // namespace skarn::proxy::testing
