// Our TUIC outbound against the TUIC test server on our QUIC layer: curl
// through the mixed port to nginx, the token checked by the server's end
// of the TLS session, one connection for concurrent sessions, the reset
// hook, the heartbeat on a manual clock, and UDP to dnsmasq in both relay
// modes with fragments both ways and the Dissociate at the end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <future>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/accepting_client_config.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"
#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/proxy/testing/echo_server.h"
#include "skarn-lib/proxy/testing/local_inbound_fixture.h"
#include "skarn-lib/proxy/testing/loop_round_trips.h"
#include "skarn-lib/proxy/tuic/tuic_outbound.h"
#include "skarn-lib/proxy/tuic/tuic_test_server.h"

namespace skarn::proxy::tuic {
namespace {

namespace t = proxy::testing;
using testing::TuicTestServer;
using namespace std::chrono_literals;

// Both ends take this UUID: SetUp gives it to the server and options() to the client, so a test
// that wants a refusal has only the password to change.
const auto kTuicUser = *encoding::Uuid::parse("6c1a9e2f-4b7d-4f0e-9a51-2d3c4b5a6978");

// Runs the client's loop while it polls what the server saw.
asio::awaitable<bool> tuic_until(const TuicTestServer& server, std::function<bool(const TuicTestServer::Seen&)> ready) {
  // The wait is on real time even in tests with a manual clock. 5000 rounds of 2 ms give the
  // condition at least ten seconds, and each await hands the loop back to the client's own
  // coroutines, without which the awaited event might not come about.
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (int i = 0; i < 5000; ++i) {
    if (ready(server.seen())) co_return true;
    poll.expires_after(2ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// Each test gets a fresh server from SetUp. Handlers come in two kinds: make() keeps one in
// handler_, which lives on ioc_ and is driven through sync_wait, while a handler placed behind the
// mixed port goes in mixed_handler_ and is stopped through stop_on_engine. TearDown stops each
// kind on its own loop, so a test has to store its handler in the matching member or stop it
// itself.
class TuicEndToEnd : public t::LocalInboundFixture<mixed::MixedInbound> {
 protected:
  void SetUp() override {
    server_ = TuicTestServer::start({kTuicUser, "tuic-pw"});
    ASSERT_TRUE(server_);
  }

  void TearDown() override {
    stop_on_engine(std::move(mixed_handler_));
    if (handler_) runtime::sync_wait(ioc_, handler_->stop_background_tasks());
  }

  // These defaults fit the server that SetUp starts. The server is given as an address literal, so
  // make_connection needs no lookup, and the SNI is set because the literal would otherwise be
  // used as the TLS server name.
  TuicOptions options(std::string password = "tuic-pw") {
    TuicOptions o;
    o.name = "tuic";
    o.server = "127.0.0.1";
    o.sni = "localhost";
    o.port = server_->port();
    o.uuid = kTuicUser;
    o.password = std::move(password);
    o.alpn = {"h3"};
    o.tls = tls::testing::client_config_accepting_any();
    return o;
  }

  // Keeps the handler for TearDown to stop. A second call in the same test would replace the first
  // handler, which TearDown would then no longer reach.
  std::shared_ptr<VeskTuicV5> make(TuicOptions o, group::GroupClockPtr clock = group::system_group_clock()) {
    handler_ = std::make_shared<VeskTuicV5>(std::move(o), std::move(clock));
    return handler_;
  }

  // Returns false when the condition has not come true within the polling limit, so callers wrap
  // it in an expectation.
  bool until(std::function<bool(const TuicTestServer::Seen&)> ready) {
    return runtime::sync_wait(ioc_, tuic_until(*server_, std::move(ready)));
  }

  std::unique_ptr<TuicTestServer> server_;
  // Members are destroyed in reverse order, so handler_ below goes before this loop, on which its
  // connection and timers run.
  boost::asio::io_context ioc_;
  std::shared_ptr<VeskTuicV5> handler_;
  AnyOutboundHandler mixed_handler_;
};

TEST_F(TuicEndToEnd, CurlThroughTheMixedPortReachesNginx) {
  if (!*nginx_) GTEST_SKIP() << "nginx is not installed";
  // Built with create() and not make(): this handler works behind the inbound, so TearDown must
  // not stop it on ioc_.
  auto handler = VeskTuicV5::create(options());
  mixed_handler_ = handler;
  sink_ = std::make_shared<t::RelaySink>(handler);
  start();
  // Two curl processes make two proxied sessions, which have to show up as two Connects over a
  // single authenticated connection. With socks5h curl leaves the name to the proxy, so the server
  // sees "localhost" and the port rather than an address.
  for (int i = 0; i < 2; ++i) {
    auto out = t::run_program({"/usr/bin/curl", "-s", "--max-time", "20", "--proxy",
                               "socks5h://127.0.0.1:" + std::to_string(port_), site("/")});
    EXPECT_EQ(out.out, "hello from nginx\n");
  }
  auto seen = server_->seen();
  EXPECT_EQ(seen.authenticated, 1);
  EXPECT_EQ(seen.connections, 1);
  ASSERT_EQ(seen.connects.size(), 2u);
  EXPECT_EQ(seen.connects[0], "localhost:" + std::to_string((*nginx_)->port));
}

// Sends the payload and then ends the write side. The data is shared because the reader compares
// against the same bytes.
asio::awaitable<void> tuic_echo_writer(ProxyStream& stream, std::shared_ptr<const std::vector<uint8_t>> data) {
  co_await write_all(stream, asio::buffer(*data));
  co_await stream.shutdown();
}

// One session from connect to full comparison. A failed connect, a short read and differing bytes
// all give false, so the caller cannot tell them apart.
asio::awaitable<bool> tuic_echo_once(std::shared_ptr<VeskTuicV5> handler, uint16_t port, std::size_t size) {
  session::Session s;
  s.destination = session::SocketAddr(boost::asio::ip::address_v4::loopback(), port);
  auto resolver = t::SystemResolver::shared();
  auto connected = co_await handler->connect_stream(s, std::move(resolver));
  if (!connected) co_return false;
  auto stream = std::move(connected).value();
  auto data = std::make_shared<std::vector<uint8_t>>(size);
  // The pattern takes all 256 byte values before it repeats (k = 36 gives 252, k = 37 gives 259,
  // stored as 3), so lost or shifted data shows up in the comparison.
  for (std::size_t k = 0; k < size; ++k) (*data)[k] = uint8_t(k * 7);
  // Writing and reading have to overlap. With a large payload the echo comes back while we still
  // send, and a writer that had to finish first could stall once the flow control windows fill up.
  asio::co_spawn(co_await asio::this_coro::executor, tuic_echo_writer(*stream, data), asio::detached);
  std::vector<uint8_t> back(size);
  auto r = co_await read_exact(*stream, asio::buffer(back));
  co_return r.ok() && back == *data;
}

// Starts all sessions before waiting for any and returns how many succeeded. The counters are
// shared with the completion handlers. A session that ends in an exception still counts as done,
// with ok false, so the polling loop below cannot hang on it.
asio::awaitable<int> tuic_echo_together(std::shared_ptr<VeskTuicV5> handler, uint16_t port, int count) {
  auto executor = co_await asio::this_coro::executor;
  auto good = std::make_shared<int>(0), done = std::make_shared<int>(0);
  for (int i = 0; i < count; ++i)
    asio::co_spawn(executor, tuic_echo_once(handler, port, 256 << 10), [good, done](std::exception_ptr, bool ok) {
      *good += ok;
      ++*done;
    });
  asio::steady_timer poll(executor);
  while (*done < count) {
    poll.expires_after(2ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  co_return *good;
}

// The handler has no connection yet when the six sessions start, so this also checks that
// simultaneous first users wait for one connection instead of making one each.
TEST_F(TuicEndToEnd, ConcurrentSessionsShareOneAuthenticatedConnectionUntilReset) {
  auto echo = t::start_tcp_echo(ioc_);
  auto handler = make(options());
  EXPECT_EQ(runtime::sync_wait(ioc_, tuic_echo_together(handler, echo, 6)), 6);
  EXPECT_EQ(handler->connections_made(), 1u);
  EXPECT_EQ(server_->seen().connections, 1);
  EXPECT_EQ(server_->seen().authenticated, 1);
  // The reset hook closes it; the next session makes and authenticates another.
  runtime::sync_wait(ioc_, handler->stop_background_tasks());
  // The repeated call finds nothing left to close and has to return all the same.
  runtime::sync_wait(ioc_, handler->stop_background_tasks());
  EXPECT_EQ(runtime::sync_wait(ioc_, tuic_echo_together(handler, echo, 1)), 1);
  EXPECT_EQ(handler->connections_made(), 2u);
  EXPECT_TRUE(until([](const auto& seen) { return seen.authenticated == 2; }));
}

// The server gives every stream's credit back as it ends: far more sessions
// than its stream limit go one after another over one connection.
TEST_F(TuicEndToEnd, TenThousandSessionsInTurnGoOverOneConnection) {
  auto echo = t::start_tcp_echo(ioc_);
  auto handler = make(options());
  const session::SocketAddr destination(boost::asio::ip::address_v4::loopback(), echo);
  EXPECT_EQ(t::sessions_in_turn(ioc_, handler, destination, 10000, t::echo_exchange(64)), 10000);
  // Without the returned credit, opens would time out or the connection would be retired for a new
  // one. The count of 1 rules out the silent replacement, which the session total alone would not
  // show.
  EXPECT_EQ(handler->connections_made(), 1u);
  EXPECT_EQ(server_->seen().connections, 1);
}

// Sessions from every connection loop of the host share the one
// authenticated connection, which stays on the engine loop.
TEST_F(TuicEndToEnd, SessionsFromSeveralConnectionLoopsShareOneConnection) {
  auto echo = t::start_tcp_echo(ioc_);
  auto handler = make(options());
  const session::SocketAddr destination(boost::asio::ip::address_v4::loopback(), echo);
  // Four loops with six sessions each give the 24 good trips expected below.
  auto trips = t::round_trips_from_connection_loops(ioc_, handler, destination, 4, 6, t::echo_exchange(64 << 10));
  EXPECT_EQ(trips.good, 24);
  EXPECT_EQ(trips.loops, 4u);
  EXPECT_EQ(handler->connections_made(), 1u);
  EXPECT_EQ(server_->seen().authenticated, 1);
}

// The first connection still works when the stored default interface changes, so only the change
// itself can cause the second one.
TEST_F(TuicEndToEnd, ANetworkChangeReplacesAHealthyConnection) {
  auto echo = t::start_tcp_echo(ioc_);
  auto handler = make(options());
  ASSERT_TRUE(runtime::sync_wait(ioc_, tuic_echo_once(handler, echo, 100)));
  const auto before = net::stored_default_outbound_interface();
  session::OutboundInterface moved;
  moved.name = "tuictest0";
  moved.index = 4343;
  net::store_default_outbound_interface(moved);
  EXPECT_TRUE(runtime::sync_wait(ioc_, tuic_echo_once(handler, echo, 100)));
  // The interface is stored outside the handler, so it is put back before the checks to keep it
  // from reaching later tests.
  net::store_default_outbound_interface(before);
  EXPECT_EQ(handler->connections_made(), 2u);
  EXPECT_TRUE(until([](const auto& seen) { return seen.authenticated == 2 && seen.connections == 2; }));
}

// Only the password differs, so the server computes another token for the same UUID.
// make_connection reads no reply to its Authenticate, so the client notices the refusal as a
// failed session, not as an authentication error.
TEST_F(TuicEndToEnd, AWrongPasswordFailsTheServersTokenCheck) {
  auto echo = t::start_tcp_echo(ioc_);
  auto handler = make(options("not-the-password"));
  EXPECT_FALSE(runtime::sync_wait(ioc_, tuic_echo_once(handler, echo, 1000)));
  EXPECT_TRUE(until([](const auto& seen) { return seen.refused == 1; }));
  EXPECT_EQ(server_->seen().authenticated, 0);
}

TEST_F(TuicEndToEnd, HeartbeatsFollowTheInjectedClock) {
  auto clock = std::make_shared<group::ManualClock>();
  auto o = options();
  // The two intervals differ so that the clock's record of waits tells the heartbeat from the
  // clean-up.
  o.heartbeat_ms = 3000;
  o.gc_interval_ms = 5000;
  auto handler = make(std::move(o), clock);
  auto echo = t::start_tcp_echo(ioc_);
  // The connection is made on demand, so one session has to run before there is anything to keep
  // alive.
  ASSERT_TRUE(runtime::sync_wait(ioc_, tuic_echo_once(handler, echo, 100)));
  // The first beat goes at once, the next ones each time the interval has passed.
  EXPECT_TRUE(until([](const auto& seen) { return seen.heartbeats == 1; }));
  EXPECT_EQ(std::count(clock->waits.begin(), clock->waits.end(), 3000ms), 1);
  EXPECT_EQ(std::count(clock->waits.begin(), clock->waits.end(), 5000ms), 1);
  // One millisecond short of the interval: both the heartbeat and the clean-up must still be
  // waiting.
  clock->advance(2999ms);
  EXPECT_TRUE(until([&](const auto&) { return clock->pending_waits() == 2; }));
  clock->advance(1ms);
  EXPECT_TRUE(until([](const auto& seen) { return seen.heartbeats == 2; }));
  // The clock now stands at 6000 ms. The third beat is due, and the 5000 ms clean-up wait has
  // ended on the way, which must not add a beat.
  clock->advance(3000ms);
  EXPECT_TRUE(until([](const auto& seen) { return seen.heartbeats == 3; }));
  EXPECT_EQ(server_->seen().heartbeats, 3);
  // A closed connection ends the beat.
  runtime::sync_wait(ioc_, handler->stop_background_tasks());
  // tuic_tick waits for the close as well as the clock, so closing has to drop both pending waits
  // without the clock moving.
  EXPECT_TRUE(until([&](const auto&) { return clock->pending_waits() == 0; }));
}

struct TuicDnsResult {
  bool answered = false;
  std::string from;
};

// Sends one query and takes the next datagram as its answer. Any I/O error gives the default
// result, with answered false and an empty source.
asio::awaitable<TuicDnsResult> tuic_ask(ProxyDatagram& datagram, const session::SocksAddr& dns, std::string name) {
  const auto query = t::dns_query(name);
  auto sent = co_await datagram.send_to(asio::buffer(query), dns);
  if (!sent.ok()) co_return TuicDnsResult{};
  std::vector<uint8_t> answer(1500);
  session::SocksAddr from;
  auto r = co_await datagram.recv_from(asio::buffer(answer), from);
  if (!r.ok()) co_return TuicDnsResult{};
  // Cuts the buffer to what arrived, so the check does not read the zero bytes after the answer.
  answer.resize(r.n);
  co_return TuicDnsResult{t::dns_answer_has(answer, 10, 1, 2, 3), from.to_string()};
}

class TuicUdpModes : public TuicEndToEnd, public ::testing::WithParamInterface<UdpRelayMode> {
 protected:
  // Replaces the base SetUp rather than extending it. The 310 equals the limit the test sets on
  // the client, so the answers come back in fragments too.
  void SetUp() override {
    server_ = TuicTestServer::start({kTuicUser, "tuic-pw", 310});
    ASSERT_TRUE(server_);
  }
};

TEST_P(TuicUdpModes, DnsmasqAnswersThroughFragmentsBothWays) {
  auto dns = t::Dnsmasq::start();
  if (!dns) GTEST_SKIP() << "dnsmasq is not installed";
  auto o = options();
  o.udp_relay_mode = GetParam();
  o.max_udp_relay_packet_size = 310;  // ten payload bytes per fragment
  auto handler = make(std::move(o));
  session::Session s;
  s.network = session::Network::Udp;
  const session::SocketAddr dns_addr(boost::asio::ip::address_v4::loopback(), dns->port);
  s.destination = dns_addr;
  auto datagram = runtime::sync_wait(ioc_, handler->connect_datagram(s, t::SystemResolver::shared()));
  ASSERT_TRUE(datagram.ok()) << datagram.error().display();
  for (const std::string name : {"a.skarn.test", "b.skarn.test"}) {
    auto got = runtime::sync_wait(ioc_, tuic_ask(**datagram, dns_addr, name));
    EXPECT_TRUE(got.answered) << name;
    EXPECT_EQ(got.from, dns_addr.to_string());
  }
  auto seen = server_->seen();
  // A plain query for a.skarn.test has 30 bytes: 12 of header, 14 of name, 4 of type and class. At
  // ten bytes a fragment that makes three, and six for the two names.
  ASSERT_GE(seen.fragments.size(), 6u);
  for (const auto& f : seen.fragments) {
    EXPECT_GT(f.total, 1);
    EXPECT_LE(f.size, 10u);
    // In Native mode each fragment must have come as a QUIC datagram, in Quic mode none of them
    // may.
    EXPECT_EQ(f.datagram, GetParam() == UdpRelayMode::Native);
  }
  // Ending the session dissociates its association, once.
  datagram->reset();
  EXPECT_TRUE(until([](const auto& seen) { return seen.dissociated.size() == 1; }));
  // The first association on a connection has id 0, and this test opens no other.
  EXPECT_EQ(server_->seen().dissociated, std::vector<uint16_t>{0});
}

INSTANTIATE_TEST_SUITE_P(Modes, TuicUdpModes, ::testing::Values(UdpRelayMode::Native, UdpRelayMode::Quic),
                         [](const auto& info) { return info.param == UdpRelayMode::Native ? "Native" : "Quic"; });

// Only the size matters to the callers, so the payload is one repeated byte.
asio::awaitable<IoResult> tuic_send(ProxyDatagram& datagram, std::size_t size, session::SocksAddr to) {
  std::vector<uint8_t> payload(size, 0x42);
  co_return co_await datagram.send_to(asio::buffer(payload), to);
}

TEST_F(TuicEndToEnd, NativeFragmentsAtTheConfiguredLimitAndAFailedSplitEndsTheAssociation) {
  // Below what the loopback path takes from the start (1200-byte packets).
  auto o = options();
  o.max_udp_relay_packet_size = 1100;
  auto handler = make(std::move(o));
  session::Session s;
  s.network = session::Network::Udp;
  // Nothing has to answer at this address, as the test looks only at what the TUIC server
  // received.
  const session::SocketAddr sink(boost::asio::ip::address_v4::loopback(), t::free_port());
  auto first = runtime::sync_wait(ioc_, handler->connect_datagram(s, t::SystemResolver::shared()));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(runtime::sync_wait(ioc_, tuic_send(**first, 2000, sink)).ok());
  // The limit of 1100 leaves 800 payload bytes per fragment, by the same 300 that turn 310 into
  // ten. So 2000 bytes split into 800, 800 and 400.
  ASSERT_TRUE(until([](const auto& seen) { return seen.fragments.size() == 3; }));
  auto seen = server_->seen();
  EXPECT_EQ(seen.fragments[0].size + seen.fragments[1].size + seen.fragments[2].size, 2000u);
  std::vector<std::size_t> sizes;
  for (const auto& f : seen.fragments) sizes.push_back(f.size);
  // Datagrams may arrive in any order, so the sizes are sorted before the comparison.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{400, 800, 800}));

  // 256 fragments cannot be written: the sender stops and dissociates; the
  // session's next send finds the channel closed.
  auto o2 = options();
  // One payload byte per fragment: 255 bytes make 255 fragments, the largest count that fits in
  // one byte, and 256 bytes need one too many.
  o2.max_udp_relay_packet_size = 301;
  // Not built with make(), which would replace the first handler in handler_. TearDown does not
  // know this one, so the test stops it at the end.
  auto second_handler = std::make_shared<VeskTuicV5>(std::move(o2));
  auto second = runtime::sync_wait(ioc_, second_handler->connect_datagram(s, t::SystemResolver::shared()));
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(runtime::sync_wait(ioc_, tuic_send(**second, 255, sink)).ok());
  // This send still succeeds because the split happens later, in the sender. The failure reaches
  // the session only with its next send.
  ASSERT_TRUE(runtime::sync_wait(ioc_, tuic_send(**second, 256, sink)).ok());
  EXPECT_TRUE(until([](const auto& seen) { return seen.dissociated.size() == 1; }));
  // The 3 fragments of the first association and the 255 of the second: nothing of the payload
  // that could not be split may have gone out.
  EXPECT_TRUE(until([](const auto& seen) { return seen.fragments.size() == 3 + 255; }));
  EXPECT_EQ(runtime::sync_wait(ioc_, tuic_send(**second, 1, sink)).ec, asio::experimental::error::channel_closed);
  runtime::sync_wait(ioc_, second_handler->stop_background_tasks());
}

}  // namespace
}  // namespace skarn::proxy::tuic
