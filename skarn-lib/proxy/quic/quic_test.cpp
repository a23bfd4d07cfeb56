#include "skarn-lib/proxy/quic/quic_connection.h"
#include "skarn-lib/proxy/quic/quic_retry.h"
#include "skarn-lib/proxy/quic/quic_server.h"
#include "skarn-lib/proxy/quic/h3_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <numeric>

#include "skarn-lib/common/log.h"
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

namespace skarn::proxy::quic {
namespace {

// A client handshake nobody waits for.
asio::awaitable<void> attempt_connect(PacketSocketPtr socket, Udp::endpoint to, QuicClientConfig config) {
  auto connected = co_await quic_connect(std::move(socket), to, config);
  (void)connected;
}

// The first datagram (the Initial with the ClientHello) of each of `n`
// client handshakes, each with connection IDs of its own, caught on a socket
// that never answers.
std::vector<std::vector<uint8_t>> client_initials(asio::io_context& ioc, std::size_t n, QuicClientConfig config) {
  config.transport.handshake_timeout = std::chrono::milliseconds(300);
  Udp::socket catcher(ioc, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  catcher.non_blocking(true);
  for (std::size_t i = 0; i < n; ++i) {
    auto socket = UdpPacketSocket::bind(ioc.get_executor(), Udp::endpoint(asio::ip::address_v4::loopback(), 0));
    if (!socket.ok()) break;
    asio::co_spawn(ioc, attempt_connect(*socket, catcher.local_endpoint(), config), asio::detached);
  }
  std::map<Udp::endpoint, std::vector<uint8_t>> first;
  std::array<uint8_t, 2048> buf{};
  for (int round = 0; round < 500 && first.size() < n; ++round) {
    ioc.run_for(std::chrono::milliseconds(10));
    for (;;) {
      Udp::endpoint from;
      boost::system::error_code ec;
      const auto got = catcher.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      first.try_emplace(from, buf.begin(), buf.begin() + std::ptrdiff_t(got));
    }
  }
  std::vector<std::vector<uint8_t>> out;
  for (auto& [from, bytes] : first) out.push_back(std::move(bytes));
  return out;
}

// A flood of Initials that never go on: past half of its caps (per source
// address and in all) the server answers with Retries instead of starting
// handshakes, so the flood holds half the slots; a real client proves its
// address with the Retry's token and is served while the flood is still
// there; the half-open handshakes then time out.
TEST(QuicServerHandshakes, InitialFloodsGetRetriesPastHalfTheCaps) {
  log::ScopedCapture capture;
  asio::io_context ioc;
  auto identity = tls::self_signed_p256_identity("quic test");
  ASSERT_TRUE(identity.ok());
  QuicServerConfig config;
  config.credentials = *QuicServerCredentials::load(*identity);
  config.alpn = {"h3"};
  // Long enough that the flood is still in progress when the real client
  // comes, on a loaded machine too.
  config.transport.handshake_timeout = std::chrono::seconds(5);
  config.max_handshakes = 12;
  config.max_handshakes_per_source = 8;
  auto socket = UdpPacketSocket::bind(ioc.get_executor(), Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(socket.ok());
  auto server = QuicServer::start(ioc.get_executor(), *socket, config);
  asio::co_spawn(ioc, echo_server(server), asio::detached);

  QuicClientConfig client;
  client.server_name = "localhost";
  client.alpn = {"h3"};
  client.verifier = accept_any();
  auto initials = client_initials(ioc, 40, client);
  ASSERT_EQ(initials.size(), 40u);
  // Sends initials [from, to) from `source`; returns how many Retries came
  // back once `expected` of them did (or the wait ran out).
  auto flood = [&](const char* source, std::size_t from, std::size_t to, std::size_t expected) {
    Udp::socket flooder(ioc, Udp::endpoint(asio::ip::make_address(source), 0));
    flooder.non_blocking(true);
    for (std::size_t i = from; i < to; ++i) flooder.send_to(asio::buffer(initials[i]), server->local_endpoint());
    std::size_t retries = 0;
    std::array<uint8_t, 2048> buf{};
    for (int round = 0; round < 500 && retries < expected; ++round) {
      ioc.run_for(std::chrono::milliseconds(5));
      for (;;) {
        Udp::endpoint peer;
        boost::system::error_code ec;
        const auto got = flooder.receive_from(asio::buffer(buf), peer, 0, ec);
        if (ec) break;
        // A version 1 long header of type Retry.
        if (got > 0 && (buf[0] & 0x80) != 0 && ((buf[0] >> 4) & 0x03) == 3) ++retries;
      }
    }
    return retries;
  };
  EXPECT_EQ(flood("127.0.0.1", 0, 20, 16), 16u);  // 4 of 8 from one source start
  EXPECT_EQ(server->handshakes_in_progress(), 4u);
  EXPECT_EQ(flood("127.0.0.2", 20, 40, 18), 18u);  // 6 of 12 in all
  EXPECT_EQ(server->handshakes_in_progress(), 6u);
  EXPECT_TRUE(capture->contains("asking new clients to validate their address"));
  EXPECT_FALSE(capture->contains("refusing new ones"));

  auto s = UdpPacketSocket::bind(ioc.get_executor(), Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(s.ok());
  auto c = runtime::sync_wait(ioc, quic_connect(*s, server->local_endpoint(), client));
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_TRUE(runtime::sync_wait(ioc, round_trip(*c, 1000, 3)));
  EXPECT_EQ(server->handshakes_in_progress(), 6u);  // the flood's, still there

  for (int round = 0; round < 1500 && server->handshakes_in_progress() > 0; ++round) {
    ioc.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server->handshakes_in_progress(), 0u);
  (*c)->close(0, "done");
  server->close();
  ioc.run_for(std::chrono::milliseconds(50));
}

// A client answers a Retry by repeating its Initial with the token; the
// token opens for the client's own address only, and names the connection
// ID of the client's first Initial.
TEST(QuicServerHandshakes, RetryTokensOpenOnlyForTheAddressTheyWereIssuedTo) {
  asio::io_context ioc;
  QuicClientConfig client;
  client.server_name = "localhost";
  client.alpn = {"h3"};
  client.verifier = accept_any();
  client.transport.handshake_timeout = std::chrono::seconds(5);
  Udp::socket catcher(ioc, Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  catcher.non_blocking(true);
  auto socket = UdpPacketSocket::bind(ioc.get_executor(), Udp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(socket.ok());
  asio::co_spawn(ioc, attempt_connect(*socket, catcher.local_endpoint(), client), asio::detached);
  std::vector<std::vector<uint8_t>> seen;
  Udp::endpoint from;
  std::array<uint8_t, 2048> buf{};
  for (int round = 0; round < 500 && seen.size() < 2; ++round) {
    ioc.run_for(std::chrono::milliseconds(10));
    boost::system::error_code ec;
    const auto got = catcher.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) continue;
    std::vector<uint8_t> packet(buf.begin(), buf.begin() + std::ptrdiff_t(got));
    const auto check = check_retry_token(packet, from);
    if (seen.empty()) {
      EXPECT_EQ(check.kind, RetryTokenCheck::Kind::none);
      auto retry = retry_packet_for(packet, from);
      ASSERT_FALSE(retry.empty());
      catcher.send_to(asio::buffer(retry), from);
      seen.push_back(std::move(packet));
    } else if (check.kind != RetryTokenCheck::Kind::none) {
      seen.push_back(std::move(packet));  // the repeated Initial; resends of the first are skipped
    }
  }
  ASSERT_EQ(seen.size(), 2u);
  const auto valid = check_retry_token(seen[1], from);
  EXPECT_EQ(valid.kind, RetryTokenCheck::Kind::valid);
  EXPECT_EQ(valid.original_dcid.size(), 16u);
  const Udp::endpoint elsewhere(from.address(), uint16_t(from.port() == 9 ? 10 : 9));
  EXPECT_EQ(check_retry_token(seen[1], elsewhere).kind, RetryTokenCheck::Kind::invalid);
  const std::vector<uint8_t> junk(1200, 0x5a);
  EXPECT_TRUE(retry_packet_for(junk, from).empty());
}
}  // namespace
}  // namespace skarn::proxy::quic

namespace skarn::proxy::quic {
namespace {

struct ResetFixture {
  asio::io_context ioc;
  QuicServerConfig config;
  QuicClientConfig client;

  ResetFixture() {
    auto identity = tls::self_signed_p256_identity("quic test");
    config.credentials = *QuicServerCredentials::load(*identity);
    config.alpn = {"h3"};
    client.server_name = "localhost";
    client.alpn = {"h3"};
    client.verifier = accept_any();
  }
  std::shared_ptr<QuicServer> serve(PacketSocketPtr socket) {
    auto server = QuicServer::start(ioc.get_executor(), std::move(socket), config);
    asio::co_spawn(ioc, echo_server(server), asio::detached);
    return server;
  }
  PacketSocketPtr bind(uint16_t port) {
    return *UdpPacketSocket::bind(ioc.get_executor(), Udp::endpoint(asio::ip::address_v4::loopback(), port));
  }
  bool closes_within(const std::shared_ptr<QuicConnection>& c, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; !c->is_closed() && std::chrono::steady_clock::now() < until;) {
      ioc.run_for(std::chrono::milliseconds(10));
    }
    return c->is_closed();
  }
};

// With keep-alives, a connection whose server answers is heard from all the
// time, one whose server vanished without a word goes silent: that is how
// a client tells a dead connection long before the idle time-out.
TEST(QuicServerEnd, AVanishedServerLeavesItsClientsSilent) {
  ResetFixture f;
  auto quiet_socket = f.bind(0);
  auto quiet = f.serve(quiet_socket);
  auto lively = f.serve(f.bind(0));
  f.client.transport.keep_alive = std::chrono::milliseconds(100);
  auto gone = runtime::sync_wait(f.ioc, quic_connect(f.bind(0), quiet->local_endpoint(), f.client));
  auto alive = runtime::sync_wait(f.ioc, quic_connect(f.bind(0), lively->local_endpoint(), f.client));
  ASSERT_TRUE(gone.ok() && alive.ok());
  quiet_socket->close();
  for (int round = 0; round < 300 && (*gone)->silent_for() < std::chrono::milliseconds(1500); ++round) {
    f.ioc.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE((*gone)->silent_for(), std::chrono::milliseconds(1500));
  // The lively one is heard from again (a stall of the whole process can
  // leave it briefly silent too, so its silence is waited out, not read once).
  for (int round = 0; round < 3000 && (*alive)->silent_for() >= std::chrono::milliseconds(1000); ++round) {
    f.ioc.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT((*alive)->silent_for(), std::chrono::milliseconds(1000));
  EXPECT_GE((*gone)->silent_for(), std::chrono::milliseconds(1500));
  EXPECT_FALSE((*gone)->is_closed());  // the idle time-out is far
  (*alive)->close(0, "done");
  (*gone)->close(0, "done");
  lively->close();
  quiet->close();
  f.ioc.run_for(std::chrono::milliseconds(50));
}

// An endpoint that closes (a reload stops its listener) tells its clients
// before its socket goes, so they do not wait out their idle time.
TEST(QuicServerEnd, ClientsHearTheCloseOfAnEndpointThatStops) {
  ResetFixture f;
  auto server = f.serve(f.bind(0));
  auto c = runtime::sync_wait(f.ioc, quic_connect(f.bind(0), server->local_endpoint(), f.client));
  ASSERT_TRUE(c.ok()) << c.error().display();
  ASSERT_TRUE(runtime::sync_wait(f.ioc, round_trip(*c, 1000, 1)));
  server->close();
  EXPECT_TRUE(f.closes_within(*c, std::chrono::seconds(3)));
  EXPECT_EQ((*c)->close_reason(), std::optional<std::string>("server closed"));
}

// The endpoint that took the port over answers packets of connections it
// never knew with a stateless reset, which ends them at the client.
TEST(QuicServerEnd, ANewEndpointResetsTheConnectionsOfTheOldOne) {
  ResetFixture f;
  auto old_socket = f.bind(0);
  const auto port = old_socket->local_endpoint().port();
  auto old_server = f.serve(old_socket);
  auto c = runtime::sync_wait(f.ioc, quic_connect(f.bind(0), old_server->local_endpoint(), f.client));
  ASSERT_TRUE(c.ok()) << c.error().display();
  ASSERT_TRUE(runtime::sync_wait(f.ioc, round_trip(*c, 1000, 1)));
  // Gone without a word: its close is lost.
  old_socket->close();
  auto new_server = f.serve(f.bind(port));
  // The client's next packet reaches the new endpoint.
  auto probe = [](std::shared_ptr<QuicConnection> conn) -> asio::awaitable<void> {
    auto s = co_await conn->open_stream();
    if (!s) co_return;
    auto stream = std::move(s).value();
    const uint8_t byte = 1;
    (void)co_await stream->write_some(asio::buffer(&byte, 1));
    co_await conn->wait_closed();
  };
  asio::co_spawn(f.ioc, probe(*c), asio::detached);
  EXPECT_TRUE(f.closes_within(*c, std::chrono::seconds(3)));
  // And a new connection is served as usual.
  auto again = runtime::sync_wait(f.ioc, quic_connect(f.bind(0), new_server->local_endpoint(), f.client));
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_TRUE(runtime::sync_wait(f.ioc, round_trip(*again, 1000, 2)));
  (*again)->close(0, "done");
  new_server->close();
  old_server->close();
  f.ioc.run_for(std::chrono::milliseconds(50));
}

// Reads every unidirectional stream of every connection to its end.
asio::awaitable<void> drain_uni_streams(std::shared_ptr<QuicServer> server) {
  auto executor = co_await asio::this_coro::executor;
  auto c = co_await server->accept();
  if (!c) co_return;
  auto connection = std::move(c).value();
  asio::co_spawn(executor, echo_connection(connection), asio::detached);
  for (;;) {
    auto s = co_await connection->accept_uni_stream();
    if (!s) co_return;
    auto drain = [](QuicStreamPtr stream) -> asio::awaitable<void> {
      std::array<uint8_t, 256> buf{};
      while ((co_await stream->read_some(asio::buffer(buf))).ok()) {
      }
    };
    asio::co_spawn(executor, drain(std::move(s).value()), asio::detached);
  }
}

// A peer's streams give their credit back as they end: with a limit of 4
// of each kind, streams one after another go on far past it.
TEST(QuicStreamCredit, EndedStreamsOfEitherKindFreeTheirPlace) {
  ResetFixture f;
  f.config.transport.max_streams_bidi = 4;
  f.config.transport.max_streams_uni = 4;
  auto server = QuicServer::start(f.ioc.get_executor(), f.bind(0), f.config);
  asio::co_spawn(f.ioc, drain_uni_streams(server), asio::detached);
  auto c = runtime::sync_wait(f.ioc, quic_connect(f.bind(0), server->local_endpoint(), f.client));
  ASSERT_TRUE(c.ok()) << c.error().display();
  auto in_turn = [](std::shared_ptr<QuicConnection> conn) -> asio::awaitable<std::pair<int, int>> {
    int bidi = 0, uni = 0;
    for (int i = 0; i < 40; ++i) {
      const bool echoed = co_await round_trip(conn, 100, uint8_t(i));
      if (!echoed) break;
      ++bidi;
    }
    for (int i = 0; i < 40; ++i) {
      auto s = co_await conn->open_uni_stream();
      if (!s) break;
      const uint8_t byte = uint8_t(i);
      if (!(co_await write_all(**s, asio::buffer(&byte, 1))).ok()) break;
      co_await (*s)->shutdown();
      ++uni;
    }
    co_return std::pair<int, int>{bidi, uni};
  };
  EXPECT_EQ(runtime::sync_wait(f.ioc, in_turn(*c)), (std::pair<int, int>{40, 40}));
  EXPECT_TRUE((*c)->accepts_streams());
  (*c)->close(0, "done");
  server->close();
  f.ioc.run_for(std::chrono::milliseconds(50));
}

// A peer that never gives credit back: the stream that waits for it gives
// up after the wait, the connection takes no more streams, and it closes
// once the streams still on it have ended.
TEST(QuicStreamCredit, AConnectionStuckAtTheStreamLimitRetires) {
  ResetFixture f;
  f.config.transport.max_streams_bidi = 2;
  auto server = QuicServer::start(f.ioc.get_executor(), f.bind(0), f.config);
  // Holds every stream open, unread, until told.
  std::vector<QuicStreamPtr> held;
  auto hold = [&]() -> asio::awaitable<void> {
    auto c = co_await server->accept();
    if (!c) co_return;
    for (;;) {
      auto s = co_await (*c)->accept_stream();
      if (!s) co_return;
      held.push_back(std::move(s).value());
    }
  };
  asio::co_spawn(f.ioc, hold(), asio::detached);
  f.client.transport.stream_open_wait = std::chrono::milliseconds(200);
  auto c = runtime::sync_wait(f.ioc, quic_connect(f.bind(0), server->local_endpoint(), f.client));
  ASSERT_TRUE(c.ok()) << c.error().display();
  auto open_three = [](std::shared_ptr<QuicConnection> conn) -> asio::awaitable<std::vector<QuicStreamPtr>> {
    std::vector<QuicStreamPtr> opened;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await conn->open_stream();
      if (!s) break;
      const uint8_t byte = 1;
      co_await write_all(**s, asio::buffer(&byte, 1));
      opened.push_back(std::move(s).value());
    }
    co_return opened;
  };
  auto opened = runtime::sync_wait(f.ioc, open_three(*c));
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_FALSE((*c)->accepts_streams());
  EXPECT_FALSE((*c)->is_closed());
  for (int i = 0; i < 300 && held.size() < 2; ++i) f.ioc.run_for(std::chrono::milliseconds(10));
  ASSERT_EQ(held.size(), 2u);
  // Its streams end on both sides: the retired connection goes.
  opened.clear();
  held.clear();
  EXPECT_TRUE(f.closes_within(*c, std::chrono::seconds(5)));
  EXPECT_EQ((*c)->close_reason(), std::optional<std::string>("retired"));
  server->close();
  f.ioc.run_for(std::chrono::milliseconds(50));
}

// A short header's first bits, then random bytes: what a server that lost
// its state sends as a stateless reset (with a token of a secret the client
// never saw), or a forger.
std::vector<uint8_t> undecryptable_packet() {
  std::vector<uint8_t> packet(43);
  for (auto& b : packet) b = uint8_t(std::rand());
  packet[0] = uint8_t(0x40 | (packet[0] & 0x3f));
  return packet;
}

// A server started anew on the old one's port (a crash and a restart) has
// lost the secret of the old reset tokens: it answers every packet with a
// stateless reset the client cannot match, which ngtcp2 drops. Such packets
// are no word from the peer; they make the client probe, and as nothing
// answers the probe the connection ends within seconds, long before its
// idle time-out.
TEST(QuicServerEnd, AClientGivesUpAServerStartedAnewThatOnlyResets) {
  ResetFixture f;
  auto old_socket = f.bind(0);
  const auto port = old_socket->local_endpoint().port();
  auto server = f.serve(old_socket);
  f.client.transport.keep_alive = std::chrono::milliseconds(100);
  auto c = runtime::sync_wait(f.ioc, quic_connect(f.bind(0), server->local_endpoint(), f.client));
  ASSERT_TRUE(c.ok()) << c.error().display();
  ASSERT_TRUE(runtime::sync_wait(f.ioc, round_trip(*c, 1000, 1)));
  old_socket->close();
  asio::ip::udp::socket restarted(f.ioc, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
  std::size_t resets = 0;
  auto answer = [&]() -> asio::awaitable<void> {
    std::array<uint8_t, 2048> buf{};
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await restarted.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto reset = undecryptable_packet();
      co_await restarted.async_send_to(asio::buffer(reset), from, asio::as_tuple(asio::use_awaitable));
      ++resets;
    }
  };
  asio::co_spawn(f.ioc, answer(), asio::detached);
  EXPECT_TRUE(f.closes_within(*c, std::chrono::seconds(60)));
  EXPECT_EQ((*c)->close_reason(), std::optional<std::string>("no answer from the peer"));
  // It waited for a quiet spell and the probe's bound first.
  EXPECT_GE((*c)->silent_for(), std::chrono::seconds(1));
  EXPECT_GT(resets, 5u);
  restarted.close();
  server->close();
  f.ioc.run_for(std::chrono::milliseconds(50));
}

// Relays datagrams between one client and `server`, counting the client's.
struct CountingRelay {
  asio::ip::udp::socket facing_client, facing_server;
  asio::ip::udp::endpoint server, client;
  std::size_t from_client = 0;

  CountingRelay(asio::io_context& ioc, asio::ip::udp::endpoint to)
      : facing_client(ioc, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        facing_server(ioc, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        server(to) {
    asio::co_spawn(ioc, pass(true), asio::detached);
    asio::co_spawn(ioc, pass(false), asio::detached);
  }
  asio::awaitable<void> pass(bool upstream) {
    std::array<uint8_t, 2048> buf{};
    auto& in = upstream ? facing_client : facing_server;
    auto& out = upstream ? facing_server : facing_client;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await in.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (upstream) {
        client = from;
        ++from_client;
      }
      co_await out.async_send_to(asio::buffer(buf.data(), n), upstream ? server : client,
                                 asio::as_tuple(asio::use_awaitable));
    }
  }
  void close() {
    facing_client.close();
    facing_server.close();
  }
};

// Packets that do not decrypt on a connection whose server lives (forged,
// or stray) cost one probe, which the server answers: the connection stays
// and carries on.
TEST(QuicServerEnd, UndecryptablePacketsDoNotEndALiveConnection) {
  ResetFixture f;
  auto server = f.serve(f.bind(0));
  CountingRelay relay(f.ioc, server->local_endpoint());
  // Keep-alives too far apart to answer for the server within the test.
  f.client.transport.keep_alive = std::chrono::seconds(100);
  auto c = runtime::sync_wait(f.ioc, quic_connect(f.bind(0), relay.facing_client.local_endpoint(), f.client));
  ASSERT_TRUE(c.ok()) << c.error().display();
  ASSERT_TRUE(runtime::sync_wait(f.ioc, round_trip(*c, 1000, 1)));
  for (int probe = 0; probe < 3; ++probe) {
    // A quiet spell first: an idle server says nothing by itself.
    for (int round = 0; round < 3000 && (*c)->silent_for() < std::chrono::milliseconds(1200); ++round)
      f.ioc.run_for(std::chrono::milliseconds(10));
    ASSERT_GE((*c)->silent_for(), std::chrono::milliseconds(1200));
    const auto forged = undecryptable_packet();
    const auto sent_before = relay.from_client;
    for (int i = 0; i < 20; ++i) (*c)->feed(forged, relay.facing_client.local_endpoint());
    // Only the answer to the probe can break the silence.
    for (int round = 0; round < 3000 && (*c)->silent_for() >= std::chrono::milliseconds(1000) && !(*c)->is_closed();
         ++round)
      f.ioc.run_for(std::chrono::milliseconds(10));
    EXPECT_LT((*c)->silent_for(), std::chrono::milliseconds(1000)) << "probe " << probe;
    ASSERT_FALSE((*c)->is_closed()) << (*c)->close_reason().value_or("");
    // One probe for the lot, not a packet per forgery or a window's worth.
    EXPECT_LE(relay.from_client - sent_before, 2u) << "probe " << probe;
  }
  EXPECT_TRUE(runtime::sync_wait(f.ioc, round_trip(*c, 1000, 2)));
  EXPECT_FALSE((*c)->is_closed());
  (*c)->close(0, "done");
  server->close();
  f.ioc.run_for(std::chrono::milliseconds(50));
  relay.close();
}

}  // namespace
}  // namespace skarn::proxy::quic
