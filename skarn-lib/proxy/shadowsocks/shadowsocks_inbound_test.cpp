#include "skarn-lib/proxy/shadowsocks/shadowsocks_inbound.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "skarn-lib/common/runtime/connection_loops.h"
#include "skarn-lib/proxy/shadowsocks/testing/ss_listener.h"
#include "skarn-lib/proxy/testing/echo_server.h"
#include "skarn-lib/proxy/testing/socks5_udp_client.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::proxy::shadowsocks {
namespace {

namespace t = proxy::testing;

using testing::SsListener;

TEST(ShadowsocksInbound, RefusesBadConfigurationBeforeBinding) {
  struct Case {
    const char* cipher;
    const char* password;
    const char* error;
  };
  for (const auto& c : {Case{"AES-128-GCM", "pw", "unsupported cipher"},
                        Case{"2022-blake3-aes-128-gcm", "c2hvcnQ=", "Failed to create Shadowsocks config: invalid key length: 5"}}) {
    SCOPED_TRACE(c.cipher);
    SsListener listener;
    listener.start(c.cipher, c.password, {}, false);
    // Both loops end with the error; nothing listens.
    std::vector<std::string> results;
    for (int i = 0; i < 200 && results.size() < 2; ++i) {
      results = listener.engine.listen_results();
      if (results.size() < 2) usleep(5000);
    }
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) EXPECT_NE(r.find(c.error), std::string::npos) << r;
  }
}

// A client that never completes its salt and header, silent or trickling
// a byte at a time, is cut off at the handshake bound.
TEST(ShadowsocksInbound, SlowHandshakesEndAtTheBound) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kBound = std::chrono::milliseconds(300);
  SsListener listener;
  listener.handshake_timeout = kBound;
  ASSERT_TRUE(listener.start("aes-128-gcm", "s3cret"));
  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickling" : "silent");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Timed from before the connect: the listener's bound starts at its
    // accept, which may come before a descheduled test reads the clock.
    const auto start = Clock::now();
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::optional<Clock::duration> closed;
    while (!closed && Clock::now() - start < std::chrono::seconds(5)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char byte;
        if (::recv(fd, &byte, 1, 0) <= 0) closed = Clock::now() - start;
      } else if (trickle && ::send(fd, "s", 1, MSG_NOSIGNAL) < 0) {
        closed = Clock::now() - start;
      }
    }
    ::close(fd);
    ASSERT_TRUE(closed.has_value()) << "still open after 5 s";
    EXPECT_GE(*closed, kBound);
  }
  // No TCP session reached the dispatcher (the listener's one UDP session
  // is there from the start).
  for (const auto& s : listener.sink->sessions()) EXPECT_NE(s.network, session::Network::Tcp);
}

// ss-local (shadowsocks-libev) as the client: its SOCKS5 port carries curl
// to nginx and DNS to dnsmasq through our listener.
TEST(ShadowsocksInbound, SsLocalCarriesCurlAndDnsForEveryClassicCipher) {
  auto ss_local = t::find_program("ss-local");
  if (!ss_local) GTEST_SKIP() << "ss-local (shadowsocks-libev) is not installed";
  auto nginx = t::Nginx::start();
  if (!nginx) GTEST_SKIP() << "nginx is not installed";
  auto dns = t::Dnsmasq::start();
  for (const char* cipher : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                             "rc4-md5"}) {
    SCOPED_TRACE(cipher);
    SsListener listener;
    ASSERT_TRUE(listener.start(cipher, "s3cret"));
    const auto socks_port = t::free_port();
    t::ChildProcess client({*ss_local, "-s", "127.0.0.1", "-p", std::to_string(listener.port), "-l",
                            std::to_string(socks_port), "-b", "127.0.0.1", "-k", "s3cret", "-m", cipher, "-u"});
    ASSERT_TRUE(t::wait_for_tcp(socks_port));
    const auto out = t::run_program({"/usr/bin/curl", "-s", "--max-time", "5", "--proxy",
                                     "socks5h://127.0.0.1:" + std::to_string(socks_port),
                                     "http://localhost:" + std::to_string(nginx->port) + "/"});
    EXPECT_EQ(out.out, "hello from nginx\n");
    const auto sessions = listener.sink->sessions();
    auto tcp = std::find_if(sessions.begin(), sessions.end(),
                            [](const session::Session& s) { return s.network == session::Network::Tcp; });
    ASSERT_NE(tcp, sessions.end());
    EXPECT_EQ(tcp->kind, session::Type::Shadowsocks);
    EXPECT_EQ(tcp->destination.to_string(), "localhost:" + std::to_string(nginx->port));

    if (!dns) continue;
    // The answer comes back through the listener: the decided change that
    // answers clients of the classic ciphers too.
    t::Association assoc(socks_port);
    ASSERT_TRUE(assoc.ok);
    t::UdpEnd udp("127.0.0.1");
    udp.send_to(assoc.relay, dns->port, t::dns_query("a.skarn.test"));
    auto answer = udp.receive(3000);
    ASSERT_TRUE(answer.has_value());
    ASSERT_GT(answer->size(), 10u);
    EXPECT_TRUE(t::dns_answer_has(std::vector<std::uint8_t>(answer->begin() + 10, answer->end()), 10, 1, 2, 3));
  }
  if (!dns) GTEST_SKIP() << "dnsmasq is not installed: UDP not checked";
}

// With the host's connection loops installed, each TCP connection is served
// (handshake and dispatch) on the loop its socket was handed to; the UDP
// side stays on the listener's loop.
TEST(ShadowsocksInbound, TcpConnectionsAreServedOnTheHostsConnectionLoops) {
  auto ss_local = t::find_program("ss-local");
  if (!ss_local) GTEST_SKIP() << "ss-local (shadowsocks-libev) is not installed";
  auto nginx = t::Nginx::start();
  if (!nginx) GTEST_SKIP() << "nginx is not installed";
  auto loops = std::make_shared<runtime::ConnectionLoops>(2);
  SsListener listener;
  runtime::InstalledConnectionLoops installed(loops, listener.engine.context().get_executor());
  ASSERT_TRUE(listener.start("aes-256-gcm", "s3cret"));
  std::promise<std::thread::id> listener_thread;
  boost::asio::post(listener.engine.context(), [&] { listener_thread.set_value(std::this_thread::get_id()); });
  const auto listener_id = listener_thread.get_future().get();
  const auto socks_port = t::free_port();
  t::ChildProcess client({*ss_local, "-s", "127.0.0.1", "-p", std::to_string(listener.port), "-l",
                          std::to_string(socks_port), "-b", "127.0.0.1", "-k", "s3cret", "-m", "aes-256-gcm"});
  ASSERT_TRUE(t::wait_for_tcp(socks_port));
  for (int i = 0; i < 4; ++i) {
    const auto out = t::run_program({"/usr/bin/curl", "-s", "--max-time", "5", "--proxy",
                                     "socks5h://127.0.0.1:" + std::to_string(socks_port),
                                     "http://localhost:" + std::to_string(nginx->port) + "/"});
    EXPECT_EQ(out.out, "hello from nginx\n") << i;
  }
  const auto sessions = listener.sink->sessions();
  const auto threads = listener.sink->dispatch_threads();
  std::set<std::thread::id> tcp_threads;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i].network == session::Network::Tcp) tcp_threads.insert(threads[i]);
    else EXPECT_EQ(threads[i], listener_id);
  }
  EXPECT_EQ(tcp_threads.size(), 2u);
  EXPECT_FALSE(tcp_threads.contains(listener_id));
}

}  // namespace
}  // namespace skarn::proxy::shadowsocks
