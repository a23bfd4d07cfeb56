#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "skarn-ffi/testing/tun_test_peers.h"

namespace corvane::tunnel::testing {

// A TCP listener on loopback for a connection coming out of the tunnel, and
// the SYN a client behind the tunnel (198.18.0.1) sends to it.
struct SynProbe {
  int listener = -1;
  std::uint16_t port = 0;

  SynProbe() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(listener, 4) == 0) {
      socklen_t len = sizeof(sa);
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
      port = ntohs(sa.sin_port);
    }
  }
  ~SynProbe() { ::close(listener); }
  SynProbe(const SynProbe&) = delete;
  SynProbe& operator=(const SynProbe&) = delete;

  std::vector<std::uint8_t> syn(std::uint16_t client_port, std::uint32_t seq) const {
    namespace pk = skarn::netstack::packet;
    pk::TcpSegment s;
    s.seq = seq;
    s.flags = pk::tcp_flag::kSyn;
    s.window = 65535;
    return skarn::ffi::testing::tcp_packet(skarn::ffi::testing::addr("198.18.0.1", client_port),
                                           skarn::ffi::testing::addr("127.0.0.1", port), s);
  }
  // Whether `packet` is the SYN-ACK to a SYN with `seq`.
  static bool is_syn_ack(const std::vector<std::uint8_t>& packet, std::uint32_t seq) {
    namespace pk = skarn::netstack::packet;
    auto seg = skarn::ffi::testing::tcp_of(packet);
    return seg && (seg->flags & pk::tcp_flag::kSyn) && (seg->flags & pk::tcp_flag::kAck) && seg->ack == seq + 1;
  }
};

}  // namespace corvane::tunnel::testing
