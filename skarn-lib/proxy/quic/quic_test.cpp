#include "skarn-lib/proxy/quic/quic_connection.h"
#include "skarn-lib/proxy/quic/quic_server.h"
#include "skarn-lib/proxy/quic/h3_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "skarn-lib/common/runtime/sync_wait.h"

namespace skarn::proxy::quic {
namespace {

std::shared_ptr<const tls::DefaultTlsVerifier> accept_any() {
  return std::make_shared<tls::DefaultTlsVerifier>(std::nullopt, nullptr, std::nullopt, true);
}

std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + seed + (i >> 10));
  return v;
}

// Echoes every stream and every datagram of every connection.
asio::awaitable<void> echo_stream(QuicStreamPtr stream) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto r = co_await stream->read_some(asio::buffer(buf));
    if (!r.ok()) break;
    auto w = co_await write_all(*stream, asio::buffer(buf.data(), r.n));
    if (!w.ok()) co_return;
  }
  co_await stream->shutdown();
  // Keep the stream until the peer has everything.
  co_await stream->read_some(asio::buffer(buf));
}

asio::awaitable<void> echo_datagrams(std::shared_ptr<QuicConnection> c) {
  for (;;) {
    auto d = co_await c->receive_datagram();
    if (!d) co_return;
    auto sent = co_await c->send_datagram(*d);
    if (!sent) co_return;
  }
}

asio::awaitable<void> echo_connection(std::shared_ptr<QuicConnection> c) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, echo_datagrams(c), asio::detached);
  for (;;) {
    auto s = co_await c->accept_stream();
    if (!s) co_return;
    asio::co_spawn(executor, echo_stream(std::move(s).value()), asio::detached);
  }
}

asio::awaitable<void> echo_server(std::shared_ptr<QuicServer> server) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await server->accept();
    if (!c) co_return;
    asio::co_spawn(executor, echo_connection(std::move(c).value()), asio::detached);
  }
}

class QuicLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    auto identity = tls::self_signed_p256_identity("quic test");
    ASSERT_TRUE(identity.ok());
    auto creds = QuicServerCredentials::load(*identity);
    ASSERT_TRUE(creds.ok()) << creds.error().display();
    QuicServerConfig config;
    config.credentials = *creds;
    config.alpn = {"h3"};
    auto socket = UdpPacketSocket::bind(ioc.get_executor(),
                                        Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(socket.ok());
    server = QuicServer::start(ioc.get_executor(), *socket, config);
  }
  void TearDown() override {
    if (server) server->close();
    ioc.poll();
  }

  QuicClientConfig client_config() {
    QuicClientConfig config;
    config.server_name = "localhost";
    config.alpn = {"h3"};
    config.verifier = accept_any();
    return config;
  }

  Result<std::shared_ptr<QuicConnection>> connect(QuicClientConfig config) {
    auto socket = UdpPacketSocket::bind(ioc.get_executor(), Udp::endpoint(asio::ip::address_v4::any(), 0));
    if (!socket) return std::move(socket).error();
    PacketSocketPtr s = *socket;
    return runtime::sync_wait(ioc, quic_connect(s, server->local_endpoint(), config));
  }

  asio::io_context ioc;
  std::shared_ptr<QuicServer> server;
};

asio::awaitable<bool> round_trip(std::shared_ptr<QuicConnection> c, std::size_t size, uint8_t seed) {
  auto opened = co_await c->open_stream();
  if (!opened) co_return false;
  auto stream = std::move(opened).value();
  auto data = pattern(size, seed);
  auto executor = co_await asio::this_coro::executor;
  // Write and read at once: the echo outgrows the flow-control windows.
  bool wrote = false;
  auto writer = [&]() -> asio::awaitable<void> {
    auto w = co_await write_all(*stream, asio::buffer(data));
    if (w.ok()) co_await stream->shutdown();
    wrote = w.ok();
  };
  asio::co_spawn(executor, writer(), asio::detached);
  std::vector<uint8_t> back;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await stream->read_some(asio::buffer(buf));
    if (r.ec == asio::error::eof) break;
    if (!r.ok()) co_return false;
    back.insert(back.end(), buf.begin(), buf.begin() + std::ptrdiff_t(r.n));
  }
  co_return wrote && back == data;
}

// Arguments rather than lambda captures: they live in the coroutine frame.
asio::awaitable<void> counted_round_trip(std::shared_ptr<QuicConnection> c, std::size_t size, uint8_t seed,
                                         int& good, int& done) {
  bool same = co_await round_trip(std::move(c), size, seed);
  good += same;
  ++done;
}

TEST_F(QuicLoopback, StreamsEchoLargeAndConcurrent) {
  asio::co_spawn(ioc, echo_server(server), asio::detached);
  auto c = connect(client_config());
  ASSERT_TRUE(c.ok()) << c.error().display();
  auto connection = *c;
  EXPECT_EQ(connection->alpn(), "h3");

  // One transfer far beyond the windows, then many streams at once.
  EXPECT_TRUE(runtime::sync_wait(ioc, round_trip(connection, 24 << 20, 1)));
  auto many = [&]() -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    int good = 0, done = 0;
    constexpr int kStreams = 64;
    for (int i = 0; i < kStreams; ++i)
      asio::co_spawn(executor, counted_round_trip(connection, 100000 + i * 997, uint8_t(i), good, done),
                     asio::detached);
    asio::steady_timer wait(executor);
    while (done < kStreams) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(asio::use_awaitable);
    }
    co_return good;
  };
  EXPECT_EQ(runtime::sync_wait(ioc, many()), 64);
  EXPECT_FALSE(connection->is_closed());
}

TEST_F(QuicLoopback, DatagramsEchoAndRespectTheLimit) {
  asio::co_spawn(ioc, echo_server(server), asio::detached);
  auto c = connect(client_config());
  ASSERT_TRUE(c.ok()) << c.error().display();
  auto connection = *c;
  auto max = connection->max_datagram_size();
  ASSERT_TRUE(max.has_value());
  EXPECT_GE(*max, 1100u);
  EXPECT_LT(*max, 1452u);
  auto work = [&]() -> asio::awaitable<void> {
    const std::array<std::size_t, 3> sizes{1, 500, *max};
    for (std::size_t size : sizes) {
      auto d = pattern(size, 7);
      auto sent = co_await connection->send_datagram(d);
      EXPECT_TRUE(sent.ok());
      auto back = co_await connection->receive_datagram();
      EXPECT_TRUE(back.ok());
      if (back.ok()) {
        EXPECT_EQ(*back, d);
      }
    }
    // Path MTU discovery may have raised the limit meanwhile.
    auto now = connection->max_datagram_size();
    EXPECT_TRUE(now.has_value());
    auto big = pattern(now.value_or(*max) + 1, 1);
    auto refused = co_await connection->send_datagram(big);
    EXPECT_FALSE(refused.ok());
  };
  runtime::sync_wait(ioc, work());
}

TEST_F(QuicLoopback, ApplicationCloseCarriesItsReason) {
  auto serve = [&]() -> asio::awaitable<void> {
    auto c = co_await server->accept();
    if (c) (*c)->close(0, "auth failed");
  };
  asio::co_spawn(ioc, serve(), asio::detached);
  auto c = connect(client_config());
  ASSERT_TRUE(c.ok()) << c.error().display();
  auto connection = *c;
  runtime::sync_wait(ioc, connection->wait_closed());
  EXPECT_EQ(connection->close_reason(), "auth failed");
  auto s = runtime::sync_wait(ioc, connection->open_stream());
  EXPECT_FALSE(s.ok());
}

TEST_F(QuicLoopback, UnidirectionalStreamsCarryOneWay) {
  auto serve = [&]() -> asio::awaitable<std::string> {
    auto c = co_await server->accept();
    if (!c) co_return "";
    auto s = co_await (*c)->accept_uni_stream();
    if (!s) co_return "";
    std::string got;
    char buf[64];
    for (;;) {
      auto r = co_await (*s)->read_some(asio::buffer(buf));
      if (!r.ok()) break;
      got.append(buf, r.n);
    }
    co_return got;
  };
  std::optional<std::string> received;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { received = co_await serve(); }, asio::detached);
  auto c = connect(client_config());
  ASSERT_TRUE(c.ok()) << c.error().display();
  auto connection = *c;
  auto send = [&]() -> asio::awaitable<void> {
    auto s = co_await connection->open_uni_stream();
    EXPECT_TRUE(s.ok());
    if (!s) co_return;
    std::string text = "one way";
    co_await write_all(**s, asio::buffer(text));
    co_await (*s)->shutdown();
    asio::steady_timer wait(co_await asio::this_coro::executor);
    for (int i = 0; i < 400 && !received; ++i) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(asio::use_awaitable);
    }
  };
  runtime::sync_wait(ioc, send());
  EXPECT_EQ(received, "one way");
}

TEST_F(QuicLoopback, RefusedCertificateFailsTheHandshake) {
  asio::co_spawn(ioc, echo_server(server), asio::detached);
  auto config = client_config();
  tls::Sha256Fingerprint wrong{};
  config.verifier = std::make_shared<tls::DefaultTlsVerifier>(std::nullopt, nullptr, wrong, false);
  auto c = connect(config);
  ASSERT_FALSE(c.ok());
  EXPECT_FALSE(c.error().display().empty());
}

}  // namespace
}  // namespace skarn::proxy::quic

namespace skarn::proxy::quic {
namespace {

TEST_F(QuicLoopback, Http3HeadersOnlyRequestAndResponse) {
  auto serve = [&]() -> asio::awaitable<std::string> {
    auto c = co_await server->accept();
    if (!c) co_return "no connection";
    auto h3 = co_await H3Connection::start(*c);
    if (!h3) co_return "no h3: " + h3.error().display();
    auto s = co_await (*c)->accept_stream();
    if (!s) co_return "no stream";
    auto request = co_await (*h3)->read_request(**s);
    if (!request) co_return "no request: " + request.error().display();
    std::string seen = request->get(":method").value_or("") + " " + request->get(":path").value_or("") +
                       " " + request->get("X-Token").value_or("");
    std::vector<H3Header> response = {{":status", "233"}, {"x-answer", "yes"}};
    auto answered = co_await (*h3)->respond(**s, response);
    if (!answered) co_return "no answer";
    co_await (*c)->wait_closed();
    co_return seen;
  };
  std::optional<std::string> seen;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { seen = co_await serve(); }, asio::detached);
  auto c = connect(client_config());
  ASSERT_TRUE(c.ok()) << c.error().display();
  auto connection = *c;
  auto ask = [&]() -> asio::awaitable<std::string> {
    auto h3 = co_await H3Connection::start(connection);
    if (!h3) co_return "no h3: " + h3.error().display();
    std::vector<H3Header> request = {{":method", "POST"}, {":scheme", "https"}, {":authority", "x"},
                                     {":path", "/auth"},  {"x-token", "t1"}};
    auto response = co_await (*h3)->request(request);
    if (!response) co_return "no response: " + response.error().display();
    co_return response->get(":status").value_or("") + " " + response->get("x-answer").value_or("");
  };
  EXPECT_EQ(runtime::sync_wait(ioc, ask()), "233 yes");
  connection->close(0, "done");
  runtime::sync_wait(ioc, connection->wait_closed());
  for (int i = 0; i < 100 && !seen; ++i) ioc.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seen, "POST /auth t1");
}

}  // namespace
}  // namespace skarn::proxy::quic
