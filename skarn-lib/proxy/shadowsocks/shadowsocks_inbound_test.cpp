#include "skarn-lib/proxy/shadowsocks/shadowsocks_inbound.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/connection_loops.h"
#include "skarn-lib/common/runtime/cancellation_token.h"
#include "skarn-lib/proxy/shadowsocks/testing/ss_listener.h"
#include "skarn-lib/proxy/shadowsocks/udp_packet.h"
#include "skarn-lib/proxy/testing/echo_server.h"
#include "skarn-lib/proxy/testing/socks5_udp_client.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::proxy::shadowsocks {
namespace {

namespace t = proxy::testing;

using testing::SsListener;
namespace asio = boost::asio;
namespace inbound = proxy::inbound;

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

// Echoes each packet to its sender and, as the engine's UDP dispatch does,
// keeps the listener's datagram after its dispatch returned.
class EchoKeepingSink final : public inbound::SessionSink {
 public:
  asio::awaitable<void> dispatch_stream(session::Session, proxy::ProxyStreamPtr) override { co_return; }
  asio::awaitable<void> dispatch_datagram(session::Session, inbound::InboundDatagramPtr datagram) override {
    {
      std::lock_guard lock(mutex_);
      kept_.push_back(datagram);
    }
    while (auto packet = co_await datagram->recv()) {
      std::swap(packet->src_addr, packet->dst_addr);
      (void)co_await datagram->send(std::move(*packet));
    }
  }

 private:
  std::mutex mutex_;
  std::vector<inbound::InboundDatagramPtr> kept_;
};

// Datagrams that do not decode (a scan, a client with the wrong key) are
// warned of, one line per kind of failure per interval however many come.
TEST(ShadowsocksInbound, UndecodableDatagramsAreOneWarning) {
  log::ScopedCapture capture(log::Level::Debug);
  SsListener listener;
  ASSERT_TRUE(listener.start("aes-128-gcm", "s3cret"));
  const auto spec = cipher_spec("aes-128-gcm").value();
  const auto key = key_material(spec, "s3cret").value().key;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener.port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](const std::vector<std::uint8_t>& bytes) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  // A packet that decodes, for the discard port `port`; once the listener
  // says it got it, everything sent before it has been read too.
  auto marker = [&](std::uint16_t port) {
    std::vector<std::uint8_t> salt(spec.salt_size, 7), packet;
    const std::uint8_t ping[] = {'p'};
    encode_udp_packet(spec, key, salt, session::SocksAddr::try_from_host_port("127.0.0.1", port).value(), ping,
                      packet);
    return packet;
  };
  auto received = [&](std::uint16_t port) {
    const std::string line = fmt::format("recv udp packet from inbound: 1 bytes for 127.0.0.1:{}", port);
    for (int i = 0; i < 400; ++i) {
      if (capture->has(line)) return true;
      usleep(5000);
    }
    return false;
  };
  // The UDP side is up once a first packet gets through.
  for (int i = 0; i < 20 && !capture->has("recv udp packet from inbound: 1 bytes for 127.0.0.1:9"); ++i) {
    send(marker(9));
    received(9);
  }
  ASSERT_TRUE(received(9));
  for (int i = 0; i < 50; ++i) send(std::vector<std::uint8_t>(64, std::uint8_t(i)));
  send(marker(19));
  ASSERT_TRUE(received(19));
  ::close(fd);
  std::size_t warnings = 0;
  for (const auto& line : capture->lines()) {
    if (!line.message.starts_with("failed to receive udp packet: ")) continue;
    ++warnings;
    EXPECT_EQ(line.level, log::Level::Warn);
  }
  EXPECT_EQ(warnings, 1u);
}

// A listener of the next set (a reload) binds the UDP port of one that just
// stopped, and answers there, though the old datagram is still referenced.
TEST(ShadowsocksInbound, UdpPortIsFreeForTheNextListenerAfterAStop) {
  using namespace asio::experimental::awaitable_operators;
  const auto spec = cipher_spec("aes-128-gcm").value();
  const auto key = key_material(spec, "s3cret").value().key;
  const auto port = t::free_port();
  auto sink = std::make_shared<EchoKeepingSink>();
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread thread([&] { ioc.run(); });
  std::vector<std::string> results;
  std::mutex results_mutex;
  auto serve = [&](runtime::CancellationToken stop) {
    ShadowsocksInboundOptions o;
    o.record.addr = session::SocketAddr(asio::ip::address_v4::loopback(), port);
    o.record.dispatcher = sink;
    o.cipher = "aes-128-gcm";
    o.password = "s3cret";
    auto inbound = std::make_shared<ShadowsocksInbound>(std::move(o));
    asio::co_spawn(ioc, [inbound, stop, &results, &results_mutex]() -> asio::awaitable<void> {
      auto ended = co_await (inbound->listen_udp() || stop.cancelled());
      std::lock_guard lock(results_mutex);
      results.push_back(ended.index() == 0 ? (std::get<0>(ended).ok() ? "ok" : std::get<0>(ended).error().display())
                                           : "stopped");
    }, asio::detached);
  };
  // One packet through the listener: the echo of "ping", or none.
  auto exchange = [&]() -> std::optional<std::string> {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<std::uint8_t> salt(spec.salt_size, 7), packet;
    const std::string ping = "ping";
    encode_udp_packet(spec, key, salt, session::SocksAddr::try_from_host_port("127.0.0.1", 9).value(),
                      {reinterpret_cast<const std::uint8_t*>(ping.data()), ping.size()}, packet);
    std::optional<std::string> echoed;
    for (int attempt = 0; attempt < 20 && !echoed; ++attempt) {
      ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      std::uint8_t answer[2048];
      const auto n = ::recv(fd, answer, sizeof answer, 0);
      if (n <= 0) continue;
      auto decoded = decode_udp_packet(spec, key, {answer, static_cast<std::size_t>(n)});
      echoed = decoded.ok() ? std::string(decoded->payload.begin(), decoded->payload.end()) : "undecodable";
    }
    ::close(fd);
    return echoed;
  };

  runtime::CancellationToken first;
  serve(first);
  EXPECT_EQ(exchange(), std::optional<std::string>("ping"));
  first.cancel();
  runtime::CancellationToken second;
  serve(second);
  EXPECT_EQ(exchange(), std::optional<std::string>("ping"));
  second.cancel();
  work.reset();
  thread.join();
  std::lock_guard lock(results_mutex);
  EXPECT_EQ(results, (std::vector<std::string>{"stopped", "stopped"}));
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
