// The ShadowQUIC handler over a stand-in protocol client (plain QUIC of our
// own, no JLS) against a QUIC server that records the request at the head
// of every stream and the reason each connection was closed with; and the
// engine's own client, which treats that server as any site.
#include "skarn-lib/proxy/shadowquic/shadowquic_outbound.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/identity.h"
#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/proxy/quic/quic_server.h"
#include "skarn-lib/proxy/socks/socks_addr_wire.h"
#include "skarn-lib/proxy/testing/loop_round_trips.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::proxy::shadowquic {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace ip = boost::asio::ip;

// What the server saw: the request of every stream, the close reasons.
struct SqSeen {
  int connections = 0;
  std::vector<Bytes> requests;
  std::vector<std::string> closes;
};

// Rebuilds the request as it came in: the command byte is read into head, then the parsed address
// is encoded again behind it. A stream that ends before a full request is not recorded.
asio::awaitable<void> sq_serve_stream(std::shared_ptr<SqSeen> seen, quic::QuicStreamPtr stream) {
  Bytes head(1);
  if (!(co_await read_exact(*stream, asio::buffer(head))).ok()) co_return;
  auto address = co_await socks::read_socks_addr(*stream);
  if (!address) co_return;
  socks::write_socks_addr(*address, head);
  seen->requests.push_back(head);
  // Then an echo, so the session's stream is shown to work.
  Bytes buf(4096);
  // Each read is written back before the next one, so the bytes return in order.
  for (;;) {
    auto r = co_await stream->read_some(asio::buffer(buf));
    if (!r.ok()) break;
    co_await write_all(*stream, asio::buffer(buf.data(), r.n));
  }
  co_await stream->shutdown();
}

asio::awaitable<void> sq_serve_connection(std::shared_ptr<SqSeen> seen, std::shared_ptr<quic::QuicConnection> c) {
  auto executor = c->executor();
  for (;;) {
    auto stream = co_await c->accept_stream();
    if (!stream) break;
    // Every stream gets a coroutine of its own, so a long echo doesn't keep the next stream from
    // being accepted.
    asio::co_spawn(executor, sq_serve_stream(seen, std::move(stream).value()), asio::detached);
  }
  // The reason is read only after the close has completed. A connection without one is recorded as
  // an empty string, so closes still grows by one.
  co_await c->wait_closed();
  seen->closes.push_back(c->close_reason().value_or(""));
}

asio::awaitable<void> sq_accept(std::shared_ptr<SqSeen> seen, std::shared_ptr<quic::QuicServer> server) {
  for (;;) {
    auto c = co_await server->accept();
    if (!c) co_return;
    ++seen->connections;
    auto connection = std::move(c).value();
    // Fetched before the call below, which moves connection away; the order in which call
    // arguments are evaluated is not fixed.
    auto executor = connection->executor();
    asio::co_spawn(executor, sq_serve_connection(seen, std::move(connection)), asio::detached);
  }
}

// The stand-in protocol client: our QUIC without the JLS handshake.
class SqPlainConnection final : public ShadowQuicConnection {
 public:
  explicit SqPlainConnection(std::shared_ptr<quic::QuicConnection> c) : quic_(std::move(c)) {}
  std::optional<std::string> close_reason() const override { return quic_->close_reason(); }
  void close(uint64_t code, std::string_view reason) override { quic_->close(code, reason); }
  asio::awaitable<void> wait_closed() override { co_await quic_->wait_closed(); }
  asio::awaitable<Result<ProxyStreamPtr>> open_bi() override {
    auto s = co_await quic_->open_stream();
    if (!s) co_return std::move(s).error();
    co_return ProxyStreamPtr(std::move(s).value());
  }
  // The association's framing is the protocol client's; the stand-in keeps
  // the stream and carries nothing.
  asio::awaitable<Result<ProxyDatagramPtr>> associate(ProxyStreamPtr stream, bool over_stream) override;

 private:
  std::shared_ptr<quic::QuicConnection> quic_;
};

// Owns the request stream for as long as the association lives. Receiving reports end of file at
// once, and sending claims the full payload without carrying it, so tests can judge only the
// request that opened the association.
class SqHeldStreamDatagram final : public ProxyDatagram {
 public:
  explicit SqHeldStreamDatagram(ProxyStreamPtr stream) : stream_(std::move(stream)) {}
  asio::awaitable<IoResult> recv_from(asio::mutable_buffer, session::SocksAddr&) override {
    co_return IoResult{asio::error::eof, 0};
  }
  asio::awaitable<IoResult> send_to(asio::const_buffer payload, const session::SocksAddr&) override {
    co_return IoResult{{}, payload.size()};
  }
  void cancel() override {}

 private:
  ProxyStreamPtr stream_;
};

// The mode flag is ignored here; the tests tell the two modes apart by the command byte the server
// recorded.
asio::awaitable<Result<ProxyDatagramPtr>> SqPlainConnection::associate(ProxyStreamPtr stream, bool) {
  co_return ProxyDatagramPtr(std::make_unique<SqHeldStreamDatagram>(std::move(stream)));
}

class SqPlainClient final : public ShadowQuicClient {
 public:
  explicit SqPlainClient(ShadowQuicClientSettings s) : settings_(std::move(s)) {}
  // Binds a new socket and makes a new QUIC connection on each call, so the server's connection
  // count shows how often the handler really connected.
  asio::awaitable<Result<std::shared_ptr<ShadowQuicConnection>>> connect() override {
    auto executor = co_await asio::this_coro::executor;
    auto addr = session::SocketAddr::parse(settings_.addr);
    if (!addr || !addr->ip.is_loopback()) co_return io_error(IoKind::Other, "no route in this test");
    // The local socket has to be of the server's address family; port 0 lets the system choose a
    // free one.
    auto socket = quic::UdpPacketSocket::bind(executor, quic::Udp::endpoint(addr->ip.is_v6() ? quic::Udp::v6() : quic::Udp::v4(), 0));
    if (!socket) co_return std::move(socket).error();
    quic::QuicClientConfig config;
    config.server_name = settings_.server_name;
    config.alpn = settings_.alpn;
    config.verifier = std::make_shared<tls::DefaultTlsVerifier>(std::nullopt, nullptr, std::nullopt, true);
    auto c = co_await quic::quic_connect(*socket, addr->udp(), config);
    if (!c) co_return std::move(c).error();
    co_return std::shared_ptr<ShadowQuicConnection>(std::make_shared<SqPlainConnection>(std::move(c).value()));
  }

 private:
  ShadowQuicClientSettings settings_;
};

// Records the settings of every client asked for. The length of made is thus the number of clients
// built, and its entries show which interface and mark the handler chose. Handlers that share this
// maker add to the same list.
class SqPlainMaker final : public ShadowQuicClientMaker {
 public:
  asio::awaitable<Result<std::shared_ptr<ShadowQuicClient>>> make(ShadowQuicClientSettings settings) override {
    // The copy must come before the next line moves the settings into the client.
    made.push_back(settings);
    co_return std::shared_ptr<ShadowQuicClient>(std::make_shared<SqPlainClient>(std::move(settings)));
  }
  std::vector<ShadowQuicClientSettings> made;
};

class ShadowQuicHandlerTest : public ::testing::Test {
 protected:
  // Starts the QUIC server on the same io_context that the handler uses. The order matters: the
  // socket is bound first so that its port is known before options() builds an address from it.
  void SetUp() override {
    auto identity = tls::self_signed_p256_identity("shadowquic");
    ASSERT_TRUE(identity.ok());
    auto credentials = quic::QuicServerCredentials::load(*identity);
    ASSERT_TRUE(credentials.ok());
    // Port 0 asks the system for a free port, so test runs don't collide on a fixed number.
    auto socket = quic::UdpPacketSocket::bind(ioc_.get_executor(), quic::Udp::endpoint(ip::address_v4::loopback(), 0));
    ASSERT_TRUE(socket.ok());
    port_ = (*socket)->local_endpoint().port();
    quic::QuicServerConfig config;
    config.credentials = *credentials;
    config.alpn = {"h3"};
    server_ = quic::QuicServer::start(ioc_.get_executor(), *socket, std::move(config));
    asio::co_spawn(ioc_, sq_accept(seen_, server_), asio::detached);
  }
  void TearDown() override {
    // The handler goes first, while the server is still there to take part in the close. A test
    // may have stopped it already, so stopping twice has to work. Only the handler from make() is
    // covered; tests that build others directly handle those themselves.
    if (handler_) runtime::sync_wait(ioc_, handler_->stop_background_tasks());
    server_->close();
  }

  ShadowQuicOptions options(std::string addr = {}) {
    ShadowQuicOptions o;
    o.name = "sq";
    // An empty address stands for the fixture's own server, so a test passes one only to point a
    // handler elsewhere.
    o.addr = addr.empty() ? "127.0.0.1:" + std::to_string(port_) : std::move(addr);
    o.username = "sq-user";
    o.password = "sq-secret";
    o.server_name = "localhost";
    o.alpn = {"h3"};
    return o;
  }

  // Remembers the handler for TearDown. A second call would replace the first one there, which is
  // why tests needing two handlers build the extra ones themselves.
  std::shared_ptr<ShadowQuicHandler> make(ShadowQuicOptions o) {
    handler_ = std::make_shared<ShadowQuicHandler>(std::move(o), maker_);
    return handler_;
  }

  // Polls from a coroutine on ioc_, so the server's coroutines can run between two checks. It
  // gives up after 5000 waits of at least 1 ms, about five seconds or more, and returns the
  // condition's final state, so a timeout shows up as a failed expectation instead of a hang.
  bool until(std::function<bool()> ready) {
    auto poll = [&]() -> asio::awaitable<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 5000 && !ready(); ++i) {
        t.expires_after(1ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return ready();
    };
    return runtime::sync_wait(ioc_, poll());
  }

  session::Session tcp_to(session::SocksAddr destination) {
    session::Session s;
    s.destination = std::move(destination);
    return s;
  }

  boost::asio::io_context ioc_;
  std::shared_ptr<quic::QuicServer> server_;
  std::shared_ptr<SqSeen> seen_ = std::make_shared<SqSeen>();
  std::shared_ptr<SqPlainMaker> maker_ = std::make_shared<SqPlainMaker>();
  std::shared_ptr<ShadowQuicHandler> handler_;
  uint16_t port_ = 0;
};

// Proves that the stream works in both directions: the echo can come back only after the server
// has parsed the request in front of it. A failed read gives a text that can't equal the ping.
asio::awaitable<std::string> sq_ping(ChainedStream& stream) {
  const std::string ping = "ping";
  co_await write_all(stream, asio::buffer(ping));
  std::string back(4, '\0');
  auto r = co_await read_exact(stream, asio::buffer(back));
  co_return r.ok() ? back : std::string("failed");
}

// Opens five sessions, two TCP and three UDP, and compares the exact bytes the server read at the
// head of each stream.
TEST_F(ShadowQuicHandlerTest, RequestsAtTheHeadOfEachStream) {
  auto h = make(options());
  auto resolver = proxy::testing::SystemResolver::shared();
  auto v4 = runtime::sync_wait(ioc_, h->connect_stream(tcp_to(session::SocketAddr(ip::make_address("10.0.0.1"), 443)), resolver));
  ASSERT_TRUE(v4.ok()) << v4.error().display();
  // The server echoes only what follows the request, so getting the bare ping back also shows that
  // the request ended exactly where it should.
  EXPECT_EQ(runtime::sync_wait(ioc_, sq_ping(**v4)), "ping");
  EXPECT_EQ((*v4)->chain()->names(), std::vector<std::string>{"sq"});
  auto name = runtime::sync_wait(ioc_, h->connect_stream(tcp_to(*session::SocksAddr::domain("example.org", 8443)), resolver));
  ASSERT_TRUE(name.ok());

  // UDP associations: 0x03 (datagrams) with the unspecified address of the
  // source's family; 0x04 when carried over the stream.
  session::Session udp4;
  udp4.network = session::Network::Udp;
  udp4.source = session::SocketAddr(ip::make_address("192.168.1.5"), 5000);
  auto d4 = runtime::sync_wait(ioc_, h->connect_datagram(udp4, resolver));
  ASSERT_TRUE(d4.ok());
  EXPECT_EQ((*d4)->chain()->names(), std::vector<std::string>{"sq"});
  session::Session udp6 = udp4;
  udp6.source = session::SocketAddr(ip::make_address("fd00::5"), 5000);
  auto d6 = runtime::sync_wait(ioc_, h->connect_datagram(udp6, resolver));
  ASSERT_TRUE(d6.ok());
  auto o = options();
  o.over_stream = true;
  // The carrying mode is fixed when a handler is built, so this case needs a second handler, which
  // also brings a second connection.
  auto over = std::make_shared<ShadowQuicHandler>(std::move(o), maker_);
  auto on_stream = runtime::sync_wait(ioc_, over->connect_datagram(udp4, resolver));
  ASSERT_TRUE(on_stream.ok());

  // Opening returns once the request is written, not once the server has read it, so the records
  // have to be waited for.
  ASSERT_TRUE(until([&] { return seen_->requests.size() == 5; }));
  Bytes zero6(16, 0);
  // The command 3 and address type 4, then 16 zero address bytes and 2 zero port bytes: 20 bytes
  // in all.
  Bytes want6{0x03, 0x04};
  want6.insert(want6.end(), zero6.begin(), zero6.end());
  want6.insert(want6.end(), {0, 0});
  Bytes want_name{0x01, 0x03, 11};
  // A name is preceded by its length, 11 for example.org. The port follows with its high byte
  // first: 8443 is 0x20fb, since 32 * 256 + 251 = 8443.
  want_name.insert(want_name.end(), {'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 0x20, 0xfb});
  auto& r = seen_->requests;
  // Streams are served by separate coroutines over two connections, so arrival order isn't fixed;
  // sorting both lists compares them as sets that keep duplicates.
  std::sort(r.begin(), r.end());
  std::vector<Bytes> want = {Bytes{0x01, 0x01, 10, 0, 0, 1, 0x01, 0xbb}, want_name,
                             Bytes{0x03, 0x01, 0, 0, 0, 0, 0, 0}, want6, Bytes{0x04, 0x01, 0, 0, 0, 0, 0, 0}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(r, want);
  // This handler isn't the one TearDown knows, so it is stopped here.
  runtime::sync_wait(ioc_, over->stop_background_tasks());
}

// Takes its arguments by value because it is spawned and must own them across its suspensions.
asio::awaitable<bool> sq_connects(std::shared_ptr<ShadowQuicHandler> h, session::Session s) {
  auto resolver = proxy::testing::SystemResolver::shared();
  auto r = co_await h->connect_stream(s, std::move(resolver));
  if (!r) co_return false;
  const std::string back = co_await sq_ping(**r);
  co_return back == "ping";
}

// Runs two connects that overlap on one executor and returns how many got their echo. The overlap
// is the point: the second session starts while the first may still be making the client.
asio::awaitable<int> sq_two_at_once(std::shared_ptr<ShadowQuicHandler> h, session::Session s) {
  auto executor = co_await asio::this_coro::executor;
  auto good = std::make_shared<int>(0), done = std::make_shared<int>(0);
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(executor, sq_connects(h, s), [good, done](std::exception_ptr, bool ok) {
      *good += ok;
      // Counted whatever the result, even after an exception, so that the loop below ends; success
      // is counted apart.
      ++*done;
    });
  asio::steady_timer t(executor);
  while (*done < 2) {
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return *good;
}

TEST_F(ShadowQuicHandlerTest, TwoSessionsMakeOneClientAndOneConnection) {
  auto h = make(options());
  // Both sessions have to work, not just one; the checks after this show that they also shared
  // what was built.
  EXPECT_EQ(runtime::sync_wait(ioc_, sq_two_at_once(h, tcp_to(session::SocketAddr(ip::make_address("10.0.0.1"), 80)))), 2);
  EXPECT_EQ(maker_->made.size(), 1u);
  EXPECT_TRUE(until([&] { return seen_->requests.size() == 2; }));
  EXPECT_EQ(seen_->connections, 1);
}

// Streams opened from every connection loop of the host share one client
// and one QUIC connection, kept on the engine loop (where the server runs
// here too).
TEST_F(ShadowQuicHandlerTest, StreamsFromSeveralConnectionLoopsShareOneConnection) {
  auto h = make(options());
  const session::SocketAddr destination(ip::make_address("10.0.0.1"), 443);
  auto trips = proxy::testing::round_trips_from_connection_loops(ioc_, h, destination, 4, 6,
                                                                 proxy::testing::echo_exchange(32 << 10));
  // Four loops with six round trips each make 24, and all of them have to succeed.
  EXPECT_EQ(trips.good, 24);
  EXPECT_EQ(trips.loops, 4u);
  // A single client and a single connection show that streams started on different loops didn't
  // each build their own.
  EXPECT_EQ(maker_->made.size(), 1u);
  EXPECT_EQ(seen_->connections, 1);
}

TEST_F(ShadowQuicHandlerTest, ANetworkChangeReplacesClientAndConnection) {
  // The default interface is state outside the fixture, so the value found is kept and put back at
  // the end of the test.
  const auto before = net::stored_default_outbound_interface();
  session::OutboundInterface fake;
  fake.name = "sqtest0";
  fake.index = 4242;
  net::store_default_outbound_interface(fake);
  auto h = make(options());
  auto resolver = proxy::testing::SystemResolver::shared();
  auto s = tcp_to(session::SocketAddr(ip::make_address("10.0.0.1"), 80));
  ASSERT_TRUE(runtime::sync_wait(ioc_, h->connect_stream(s, resolver)).ok());
  // A server on this machine is reached without the default interface.
  ASSERT_EQ(maker_->made.size(), 1u);
  EXPECT_FALSE(maker_->made[0].outbound_interface);
  session::OutboundInterface other = fake;
  // Only the index differs while the name stays the same, and that alone has to count as a network
  // change.
  other.index = 4243;
  net::store_default_outbound_interface(other);
  ASSERT_TRUE(runtime::sync_wait(ioc_, h->connect_stream(s, resolver)).ok());
  // The same handler asked for a second client, so the cached one was dropped and not merely
  // reconnected.
  EXPECT_EQ(maker_->made.size(), 2u);
  EXPECT_TRUE(until([&] { return seen_->closes.size() == 1; }));
  // The reason text comes from the handler's release step, which tells this close apart from one
  // at shutdown.
  EXPECT_EQ(seen_->closes, std::vector<std::string>{"network changed"});
  EXPECT_TRUE(until([&] { return seen_->connections == 2; }));

  // Elsewhere the default interface goes with the settings; the stand-in
  // cannot reach it, which fails the connect with the handler's text.
  auto far = std::make_shared<ShadowQuicHandler>(options("192.0.2.7:443"), maker_);
  auto failed = runtime::sync_wait(ioc_, far->connect_stream(s, resolver));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "can't open shadowquic connection due to: no route in this test");
  EXPECT_EQ(failed.error().io_code(), make_error_code(IoKind::Other));
  // The maker is shared, so the new handler's client is the third entry. The client was made
  // before the connect failed, which is why its settings can still be examined.
  ASSERT_EQ(maker_->made.size(), 3u);
  ASSERT_TRUE(maker_->made[2].outbound_interface);
  // The stored default is by now the copy with the changed index, which kept this name.
  EXPECT_EQ(maker_->made[2].outbound_interface->name, "sqtest0");
  s.packet_mark = 77;
  s.iface = fake;
  // A name unlike the stored default's makes it visible which of the two the handler took.
  s.iface->name = "sessioniface";
  auto far2 = std::make_shared<ShadowQuicHandler>(options("192.0.2.7:443"), maker_);
  EXPECT_FALSE(runtime::sync_wait(ioc_, far2->connect_stream(s, resolver)).ok());
  // The session's own interface wins over the stored default, and its mark is passed along with
  // it.
  EXPECT_EQ(maker_->made[3].outbound_interface->name, "sessioniface");
  EXPECT_EQ(maker_->made[3].routing_mark, std::optional<uint32_t>(77));
  net::store_default_outbound_interface(before);
}

TEST_F(ShadowQuicHandlerTest, TheResetHookStopsTheHandlerForGood) {
  auto h = make(options());
  auto resolver = proxy::testing::SystemResolver::shared();
  auto s = tcp_to(session::SocketAddr(ip::make_address("10.0.0.1"), 80));
  ASSERT_TRUE(runtime::sync_wait(ioc_, h->connect_stream(s, resolver)).ok());
  runtime::sync_wait(ioc_, h->stop_background_tasks());
  // The server notes the reason after its own side has closed, which can be later than the
  // handler's stop returning.
  EXPECT_TRUE(until([&] { return seen_->closes.size() == 1; }));
  EXPECT_EQ(seen_->closes, std::vector<std::string>{"engine shutdown"});
  auto stream = runtime::sync_wait(ioc_, h->connect_stream(s, resolver));
  ASSERT_FALSE(stream.ok());
  // This text comes from the check at the start of make_connection, ahead of any lookup or client.
  EXPECT_EQ(stream.error().display(), "ShadowQUIC handler is stopped");
  EXPECT_EQ(stream.error().io_code(), make_error_code(IoKind::BrokenPipe));
  s.network = session::Network::Udp;
  auto datagram = runtime::sync_wait(ioc_, h->connect_datagram(s, resolver));
  ASSERT_FALSE(datagram.ok());
  EXPECT_EQ(datagram.error().display(), "ShadowQUIC handler is stopped");
  // Still the one client from before the stop: neither refused session built another.
  EXPECT_EQ(maker_->made.size(), 1u);
}

TEST_F(ShadowQuicHandlerTest, ViewsCarryNoPasswordAndTheFixedAnswers) {
  auto o = options();
  // Set so that the settings below hold a value that can be dereferenced and converted.
  o.congestion_control = BrutalSettings{};
  auto h = make(std::move(o));
  auto map = runtime::sync_wait(ioc_, h->as_map());
  // JSON objects keep their keys sorted here, so the order written in the expectation doesn't
  // matter. Comparing the whole dump also shows that no further key, such as a password, is
  // present.
  EXPECT_EQ(map.dump(), nlohmann::json({{"alpn", {"h3"}},
                                         {"server", "127.0.0.1:" + std::to_string(port_)},
                                         {"server-name", "localhost"},
                                         {"username", "sq-user"}})
                            .dump());
  EXPECT_EQ(h->debug_string().find("sq-secret"), std::string::npos);
  EXPECT_NE(h->debug_string().find("Handler { opts: ShadowQuicClientCfg { username: \"sq-user\""), std::string::npos);
  EXPECT_EQ(h->proto(), OutboundType::ShadowQuic);
  EXPECT_EQ(runtime::sync_wait(ioc_, h->support_connector()), ConnectorType::None);
  EXPECT_TRUE(runtime::sync_wait(ioc_, h->support_udp()));
  EXPECT_EQ(h->server(), std::optional<std::string>("127.0.0.1:" + std::to_string(port_)));
  auto settings = h->settings(std::nullopt, std::nullopt);
  // The password does reach the settings meant for the client; only the two views above leave it
  // out.
  EXPECT_EQ(settings.password, "sq-secret");
  EXPECT_FALSE(settings.blackhole_detection);
  EXPECT_EQ(convert_option_kind(*settings.congestion_control), 3);
  EXPECT_EQ(convert_option_kind(Cubic{}), 1);
  session::Session s;
  auto via = runtime::sync_wait(ioc_, h->connect_stream_with_connector(s, proxy::testing::SystemResolver::shared(), nullptr));
  EXPECT_EQ(via.error().display(), "tcp relay not supported for ShadowQuic");
  auto via_udp =
      runtime::sync_wait(ioc_, h->connect_datagram_with_connector(s, proxy::testing::SystemResolver::shared(), nullptr));
  EXPECT_EQ(via_udp.error().display(), "udp relay not supported for ShadowQuic");
}

TEST_F(ShadowQuicHandlerTest, AddressAndResolutionFailures) {
  auto resolver = proxy::testing::SystemResolver::shared();
  auto s = tcp_to(session::SocketAddr(ip::make_address("10.0.0.1"), 80));
  // The .invalid ending is reserved and never resolves, so the lookup fails without depending on a
  // real host.
  auto unknown = std::make_shared<ShadowQuicHandler>(options("no-such-host.invalid:443"), maker_);
  auto failed = runtime::sync_wait(ioc_, unknown->connect_stream(s, resolver));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().display().starts_with("failed to resolve shadowquic domain name: "))
      << failed.error().display();
  // The bracket is never closed, so parsing the address fails before the resolver is asked.
  auto bad = std::make_shared<ShadowQuicHandler>(options("[::1:443"), maker_);
  EXPECT_FALSE(runtime::sync_wait(ioc_, bad->connect_stream(s, resolver)).ok());
  // Both failures happen before get_client reaches the maker, so no client was recorded.
  EXPECT_TRUE(maker_->made.empty());
}

// A QUIC server that does not speak JLS is checked as any site: its
// self-signed certificate ends the connect.
TEST_F(ShadowQuicHandlerTest, TheEnginesClientChecksAServerWithoutJlsAsAnySite) {
  auto h = std::make_shared<ShadowQuicHandler>(options());
  auto failed = runtime::sync_wait(
      ioc_, h->connect_stream(tcp_to(session::SocketAddr(ip::make_address("10.0.0.1"), 80)),
                              proxy::testing::SystemResolver::shared()));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().display().starts_with("can't open shadowquic connection due to: "))
      << failed.error().display();
  EXPECT_NE(failed.error().display().find("certificate"), std::string::npos) << failed.error().display();
  // The client gave up during the handshake, so the server's accept never returned a connection to
  // count.
  EXPECT_EQ(seen_->connections, 0);
  // Built outside make(), so TearDown won't stop it.
  runtime::sync_wait(ioc_, h->stop_background_tasks());
}

}  // namespace
}  // namespace skarn::proxy::shadowquic
