/*
 * Exercises the socket helpers against real kernel sockets on loopback and the wildcard address.
 * Two kinds of evidence are combined: the interface index read back from the socket, and the
 * warnings caught by a scoped log capture. Coroutine helpers are driven to completion by sync_wait
 * on an io_context that each test creates for itself.
 */
#include "skarn-lib/proxy/net/socket_helpers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

#include "skarn-lib/proxy/net/interfaces.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/runtime/sync_wait.h"

#ifndef SO_BINDTOIFINDEX
// Lets the test build with system headers that do not define the option.
#define SO_BINDTOIFINDEX 62
#endif

namespace skarn::net {
namespace {

namespace ip = boost::asio::ip;

// Gives 0 for a socket bound to no interface and -1 when the query itself fails, so a failed query
// cannot pass for "unbound".
int bound_index(int fd) {
  int index = -1;
  socklen_t len = sizeof(index);
  if (::getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len) != 0) return -1;
  return index;
}

TEST(SocketHelpers, LoopbackIsNeverBoundAndListenerIsDualStack) {
  asio::io_context ioc;
  auto listener = new_tcp_listener(ioc.get_executor(), SocketAddr(ip::make_address("::"), 0));
  ASSERT_TRUE(listener) << listener.error().display();
  const auto port = listener->local_endpoint().port();
  // An interface that does not exist: loopback destinations ignore it.
  OutboundInterface bogus{.name = "nowhere0", .index = 999999};
  log::ScopedCapture cap;
  auto stream = runtime::sync_wait(
      ioc, new_tcp_stream(SocketAddr(ip::make_address("127.0.0.1"), port), bogus));
  ASSERT_TRUE(stream) << stream.error().display();  // IPv4 client on the [::] listener
  EXPECT_EQ(bound_index(stream->native_handle()), 0);
  // Index 0 alone would also fit a bind that was tried and failed; the missing warning shows that
  // none was tried.
  EXPECT_FALSE(cap.sink().contains("failed to bind"));
}

TEST(SocketHelpers, BindFailureRefreshesThenFallsBackToDefaultRouting) {
  asio::io_context ioc;
  OutboundInterface bogus{.name = "nowhere0", .index = 999999};
  log::ScopedCapture cap;
  auto sock = new_bound_udp_socket(ioc.get_executor(), SocketAddr(ip::make_address("0.0.0.0"), 0), bogus);
  ASSERT_TRUE(sock) << sock.error().display();  // binding never fails the creation
  // The socket is still returned, so the log line is the visible trace of the failed bind.
  EXPECT_TRUE(cap.sink().contains(
      "failed to bind UDP socket to outbound interface nowhere0 (index 999999)"));
}

TEST(SocketHelpers, IndexZeroWarnsAndBindsNothing) {
  asio::io_context ioc;
  OutboundInterface zero{.name = "en0", .index = 0};
  log::ScopedCapture cap;
  auto sock = new_bound_udp_socket(ioc.get_executor(), SocketAddr(ip::make_address("0.0.0.0"), 0), zero);
  ASSERT_TRUE(sock);
  EXPECT_TRUE(cap.sink().contains("OutboundInterface index is 0, skipping binding to interface"));
  // Separates this case from the failed bind: the index is never handed to the kernel as a real
  // one.
  EXPECT_EQ(bound_index(sock->native_handle()), 0);
}

TEST(SocketHelpers, BindsByIndexToARealInterface) {
  asio::io_context ioc;
  auto lo = find_interface("lo");
  if (!lo) GTEST_SKIP() << "no loopback interface";
  auto sock = new_bound_udp_socket(ioc.get_executor(), SocketAddr(ip::make_address("0.0.0.0"), 0), lo);
  ASSERT_TRUE(sock);
  EXPECT_EQ(bound_index(sock->native_handle()), static_cast<int>(lo->index));
}

TEST(SocketHelpers, ConnectDeadline) {
  asio::io_context ioc;
  // A listener that never accepts, with the smallest backlog: once its queue
  // is full the kernel drops further handshakes and connects hang.
  ip::tcp::acceptor listener(ioc, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  listener.listen(0);
  const auto port = listener.local_endpoint().port();
  std::vector<ip::tcp::socket> held;
  std::optional<SkarnError> failure;
  // The loop ends at the first failure, so at most one attempt should cost the full 300 ms.
  // Completed connects stay open in held meanwhile.
  for (int i = 0; i < 8 && !failure; ++i) {
    auto r = runtime::sync_wait(ioc, new_tcp_stream(SocketAddr(ip::make_address("127.0.0.1"), port),
                                                    std::nullopt, std::chrono::milliseconds(300)));
    if (r) held.push_back(std::move(*r));
    else failure = r.error();
  }
  ASSERT_TRUE(failure) << "every connect completed";
  EXPECT_EQ(failure->display(), "connect timed out");
  // The kind is checked besides the text, as callers can branch on the code.
  EXPECT_EQ(failure->io_code(), skarn::make_error_code(skarn::IoKind::TimedOut));
}

}  // namespace
}  // namespace skarn::net
