// Slow clients on the HTTP, SOCKS5 and mixed listeners: a handshake that
// does not finish within the bound ends with the connection, whether the
// client stays silent or trickles one byte at a time.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "skarn-lib/proxy/http/http_inbound.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"
#include "skarn-lib/proxy/socks/socks5_inbound.h"
#include "skarn-lib/proxy/testing/local_inbound_fixture.h"

namespace skarn::proxy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kBound = 300ms;

// Connects, sends `prefix`, then (when `trickle`) one more byte each time
// 20 ms pass without the server closing. How long until the server closed,
// or none within 5 s.
std::optional<Clock::duration> time_until_closed(std::uint16_t port, const std::string& prefix, bool trickle) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto start = Clock::now();
  std::optional<Clock::duration> closed;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, prefix.data(), prefix.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(prefix.size())) {
    while (Clock::now() - start < 5s) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char byte;
        if (::recv(fd, &byte, 1, 0) <= 0) {
          closed = Clock::now() - start;
          break;
        }
        continue;
      }
      if (trickle && ::send(fd, prefix.data() + prefix.size() - 1, 1, MSG_NOSIGNAL) < 0) {
        closed = Clock::now() - start;
        break;
      }
    }
  }
  ::close(fd);
  return closed;
}

template <class Inbound>
class HandshakeTimeout : public testing::LocalInboundFixture<Inbound> {};

using Inbounds = ::testing::Types<http::HttpInbound, socks::SocksInbound, mixed::MixedInbound>;
TYPED_TEST_SUITE(HandshakeTimeout, Inbounds);

TYPED_TEST(HandshakeTimeout, SlowClientsAreCutOffAtTheBound) {
  auto r = this->record();
  r.handshake_timeout = kBound;
  this->serve(std::move(r));
  struct Case {
    std::string prefix;  // its last byte is the one trickled
    bool socks;
  };
  const Case cases[] = {
      {"G", false},
      {"GET http://127.0.0.1/ HTTP/1.1\r\nX-Slow: a", false},
      {std::string("\x05\xff\x00", 3), true},
      {std::string("\x05\x01\x00\x05\x01\x00\x03\x40" "a", 9), true},  // greeting, then a slow 64-byte name
  };
  const bool is_http = std::is_same_v<TypeParam, http::HttpInbound>;
  const bool is_socks = std::is_same_v<TypeParam, socks::SocksInbound>;
  // Silent: connected and nothing sent.
  auto silent = time_until_closed(this->port_, "", false);
  ASSERT_TRUE(silent.has_value());
  EXPECT_GE(*silent, kBound);
  for (const auto& c : cases) {
    if ((c.socks && is_http) || (!c.socks && is_socks)) continue;
    for (bool trickle : {false, true}) {
      auto closed = time_until_closed(this->port_, c.prefix, trickle);
      ASSERT_TRUE(closed.has_value()) << "still open after 5 s: " << c.prefix.size() << " byte prefix";
      EXPECT_GE(*closed, kBound);
      EXPECT_LT(*closed, kBound + 2s);
    }
  }
}

}  // namespace
}  // namespace skarn::proxy
