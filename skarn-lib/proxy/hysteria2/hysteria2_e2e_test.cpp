// Our Hysteria2 outbound against our Hysteria2 inbound on loopback: curl
// through the mixed port, large and concurrent streams over one
// connection, UDP to dnsmasq with forced fragmentation, the refused logins,
// Salamander on both ends and port hopping.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/accepting_client_config.h"
#include "skarn-lib/common/tls/verifier.h"
#include "skarn-lib/proxy/hysteria2/hysteria2_inbound.h"
#include "skarn-lib/proxy/hysteria2/hysteria2_outbound.h"
#include "skarn-lib/proxy/hysteria2/hysteria2_sockets.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"
#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/proxy/quic/h3_connection.h"
#include "skarn-lib/proxy/quic/quic_server.h"
#include "skarn-lib/proxy/testing/echo_server.h"
#include "skarn-lib/proxy/testing/local_inbound_fixture.h"
#include "skarn-lib/proxy/testing/loop_round_trips.h"

namespace skarn::proxy::hysteria2 {
namespace {

namespace t = proxy::testing;

// Waits until a UDP socket is bound to 127.0.0.1:port (from the kernel's
// table, so the check never takes the port itself), at most 5 s.
bool wait_for_udp(uint16_t port) {
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  for (int i = 0; i < 500; ++i) {
    // Opened again on each try, since the table has to be generated anew to show a socket bound in
    // the meantime.
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line))
      if (line.find(wanted) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A QUIC client of the inbound's HTTP/3 that takes its self-signed certificate.
quic::QuicClientConfig h3_client_config() {
  quic::QuicClientConfig config;
  config.server_name = "localhost";
  config.alpn = {"h3"};
  config.verifier = std::make_shared<tls::DefaultTlsVerifier>(std::nullopt, nullptr, std::nullopt, true);
  return config;
}

// Runs two servers in one process: the fixture's mixed inbound, which only the curl test uses, and
// our Hysteria2 inbound on `server_engine_`. The other tests call the outbound handler, or a bare
// QUIC client, from an io_context of their own. start_inbound must come before options(), which
// copies the port chosen there.
class Hysteria2EndToEnd : public t::LocalInboundFixture<mixed::MixedInbound> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, and it applies to each test of this
    // fixture, also those that never ask nginx for anything. TearDown still runs, then with an
    // empty `mixed_handler_`.
    if (!*nginx_) GTEST_SKIP() << "nginx is not installed";
  }

  // A handler the mixed port relays through caches its QUIC connection: it
  // is dropped on the engine's thread before that engine goes away.
  void TearDown() override { stop_on_engine(std::move(mixed_handler_)); }

  // Starts our inbound on a fresh loopback port (plus `extra` ports).
  void start_inbound(std::optional<std::string> obfs = std::nullopt, std::size_t extra = 0,
                     std::chrono::milliseconds handshake_timeout = proxy::inbound::kDefaultHandshakeTimeout) {
    // The ASSERT macros below return from this function only, so after a failure here the calling
    // test goes on.
    Hysteria2InboundOptions o;
    o.record.handshake_timeout = handshake_timeout;
    o.name = "hy-in";
    hy_port_ = t::free_port();
    o.record.addr = session::SocketAddr(boost::asio::ip::address_v4::loopback(), hy_port_);
    o.record.dispatcher = server_sink_;
    // Two users, so that a test can tell from the recorded session which password was matched to
    // which name.
    o.users = {{"alice", "pw-a"}, {"bob", "pw-b"}};
    auto identity = tls::self_signed_p256_identity("hysteria2");
    ASSERT_TRUE(identity.ok());
    o.identity = *identity;
    o.obfs_password = obfs;
    for (std::size_t i = 0; i < extra; ++i) o.extra_ports.push_back(t::free_port());
    // Kept before `o` is moved into the inbound; the port hopping test needs the list later.
    extra_ports_ = o.extra_ports;
    server_engine_.serve(std::make_shared<Hysteria2Inbound>(std::move(o)));
    // UDP has no connection setup that would report a missing listener: a client's first packets
    // sent before the bind would simply be lost.
    ASSERT_TRUE(wait_for_udp(hy_port_));
    for (auto p : extra_ports_) ASSERT_TRUE(wait_for_udp(p));
  }

  // Reads `hy_port_` at the time of the call, so the result is of use only after start_inbound.
  // The password picks the user: "pw-a" is alice, "pw-b" is bob.
  HystOption options(std::string password) {
    HystOption o;
    o.name = "hy";
    o.server = "127.0.0.1";
    o.port = hy_port_;
    o.server_is_ip = true;
    o.sni = "localhost";
    o.alpn = {"h3"};
    o.tls = tls::testing::client_config_accepting_any();
    o.password = std::move(password);
    return o;
  }

  // With socks5h curl leaves name resolution to the proxy. The extra arguments go before the URL,
  // and --max-time turns a stalled transfer into wrong output after 20 s instead of a hanging
  // test.
  std::string curl_through_mixed(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "--max-time", "20", "--proxy",
                                  "socks5h://127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(site(path));
    return t::run_program(argv).out;
  }

  // Set only where the mixed port relays through the handler. It is a second reference to it, so
  // that TearDown can stop it on the engine that ran it.
  AnyOutboundHandler mixed_handler_;
  // Both the inbound's dispatcher and the tests' view of the sessions that reached it. Declared
  // before `server_engine_`, so it is destroyed after the engine.
  std::shared_ptr<t::RelaySink> server_sink_ = std::make_shared<t::RelaySink>();
  t::EngineThread server_engine_;
  uint16_t hy_port_ = 0;
  std::vector<uint16_t> extra_ports_;
};

TEST_F(Hysteria2EndToEnd, CurlThroughTheMixedPortReachesNginxWithLargeFiles) {
  start_inbound();
  // 24 MiB, with one letter changed every 4096 bytes so that neighbouring blocks differ.
  std::string big(24 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + (i / 4096) % 26);
  (*nginx_)->dir.write("www/big.bin", big);
  auto handler = Hysteria2Handler::create(options("pw-b"));
  mixed_handler_ = handler;
  sink_ = std::make_shared<t::RelaySink>(handler);
  start();
  EXPECT_EQ(curl_through_mixed("/"), "hello from nginx\n");
  // The body goes to /dev/null and curl prints just the byte count, so the expected output is
  // "25165824".
  EXPECT_EQ(curl_through_mixed("/big.bin", {"-o", "/dev/null", "-w", "%{size_download}"}),
            std::to_string(big.size()));
  auto sessions = server_sink_->sessions();
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions.back().kind, session::Type::Hysteria2);
  EXPECT_EQ(sessions.back().inbound_user, std::optional<std::string>("bob"));
  // Both curl runs went through the same handler, and the second had to reuse the connection of
  // the first.
  EXPECT_EQ(static_cast<Hysteria2Handler&>(*handler).connections_made(), 1u);
}

// Runs beside the reader. The echo sends back while it still receives, so writing everything first
// could stall both sides once the buffers and flow control windows are full. The shared pointer
// keeps the data alive for this coroutine; the stream is only borrowed, so its owner must outlast
// the write.
asio::awaitable<void> echo_write(ProxyStream& stream, std::shared_ptr<const std::vector<uint8_t>> data) {
  co_await write_all(stream, asio::buffer(*data));
  co_await stream.shutdown();
}

// One round trip through an echo server behind the inbound (arguments, not
// lambda captures: they live in the coroutine frame).
asio::awaitable<void> echo_one(AnyOutboundHandler handler, uint16_t echo_port, int i, std::size_t size,
                               int& good, int& done) {
  // `good` and `done` refer to variables in the frame of echo_round_trips, which stays alive until
  // each of these coroutines has counted itself in `done`.
  session::Session s;
  s.destination = session::SocketAddr(boost::asio::ip::address_v4::loopback(), echo_port);
  auto resolver = t::SystemResolver::shared();
  auto connected = co_await handler->connect_stream(s, std::move(resolver));
  if (connected) {
    auto stream = std::move(connected).value();
    auto data = std::make_shared<std::vector<uint8_t>>(size);
    // The stream's number shifts the pattern, so with 48 streams no two have the same byte at the
    // same position, and data delivered to the wrong stream shows up as a mismatch.
    for (std::size_t k = 0; k < size; ++k) (*data)[k] = uint8_t(k * 13 + i);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, echo_write(*stream, data), asio::detached);
    std::vector<uint8_t> back(size);
    auto r = co_await read_exact(*stream, asio::buffer(back));
    good += r.ok() && back == *data;
    // The writer finished before the echo could end: the stream may go.
  }
  // Counted after a failed connect too; otherwise the caller would wait forever.
  ++done;
}

// Round trips through an echo server behind the inbound, several at once.
asio::awaitable<int> echo_round_trips(AnyOutboundHandler handler, uint16_t echo_port, int streams,
                                      std::size_t size) {
  // The executor is shared by this coroutine and all the streams it spawns, which then report
  // through plain counters.
  auto executor = co_await asio::this_coro::executor;
  int good = 0, done = 0;
  for (int i = 0; i < streams; ++i)
    asio::co_spawn(executor, echo_one(handler, echo_port, i, size, good, done), asio::detached);
  // Completion is polled every 5 ms. Returning earlier would destroy the counters the streams
  // still write to.
  asio::steady_timer wait(executor);
  while (done < streams) {
    wait.expires_after(std::chrono::milliseconds(5));
    co_await wait.async_wait(asio::use_awaitable);
  }
  co_return good;
}

TEST_F(Hysteria2EndToEnd, ManyConcurrentStreamsShareOneAuthenticatedConnection) {
  start_inbound();
  boost::asio::io_context ioc;
  auto echo = t::start_tcp_echo(ioc);
  auto handler = Hysteria2Handler::create(options("pw-a"));
  // First one stream with 8 MiB, then 48 at once with 64 KiB each: the first needs flow control
  // credit renewed on a long transfer, the second needs many streams to get their share.
  EXPECT_EQ(runtime::sync_wait(ioc, echo_round_trips(handler, echo, 1, 8 << 20)), 1);
  EXPECT_EQ(runtime::sync_wait(ioc, echo_round_trips(handler, echo, 48, 64 << 10)), 48);
  EXPECT_EQ(static_cast<Hysteria2Handler&>(*handler).connections_made(), 1u);
  // The reset hook closes the connection; the next stream makes a new one.
  runtime::sync_wait(ioc, handler->stop_background_tasks());
  EXPECT_EQ(runtime::sync_wait(ioc, echo_round_trips(handler, echo, 1, 1000)), 1);
  EXPECT_EQ(static_cast<Hysteria2Handler&>(*handler).connections_made(), 2u);
  runtime::sync_wait(ioc, handler->stop_background_tasks());
}

// Every stream gives its credit back as it ends, so far more sessions than
// the server's stream limit (1,024) go one after another over one connection.
TEST_F(Hysteria2EndToEnd, TenThousandSessionsInTurnGoOverOneConnection) {
  start_inbound();
  boost::asio::io_context ioc;
  auto echo = t::start_tcp_echo(ioc);
  auto handler = Hysteria2Handler::create(options("pw-a"));
  const session::SocketAddr destination(boost::asio::ip::address_v4::loopback(), echo);
  // Nearly ten times the stream limit: if ended streams did not return their credit, the run would
  // stall after about 1,024 sessions and the count would fall short.
  EXPECT_EQ(t::sessions_in_turn(ioc, handler, destination, 10000, t::echo_exchange(64)), 10000);
  EXPECT_EQ(static_cast<Hysteria2Handler&>(*handler).connections_made(), 1u);
  runtime::sync_wait(ioc, handler->stop_background_tasks());
}

// A network change (a new default interface) retires the cached connection:
// the next stream goes out on a new one, as for the other QUIC outbounds.
TEST_F(Hysteria2EndToEnd, ANetworkChangeReplacesTheConnection) {
  start_inbound();
  boost::asio::io_context ioc;
  auto echo = t::start_tcp_echo(ioc);
  auto handler = Hysteria2Handler::create(options("pw-a"));
  const auto& counted = static_cast<Hysteria2Handler&>(*handler);
  EXPECT_EQ(runtime::sync_wait(ioc, echo_round_trips(handler, echo, 2, 1000)), 2);
  EXPECT_EQ(counted.connections_made(), 1u);
  // The default interface is stored for the whole process, so the old value is kept and put back
  // for the tests that follow.
  const auto before = net::stored_default_outbound_interface();
  session::OutboundInterface fake;
  fake.name = "hytest0";
  // The index has to differ from the stored one to count as a change: 4242 normally, 4243 if 4242
  // is already in use.
  fake.index = before && before->index == 4242 ? 4243 : 4242;
  net::store_default_outbound_interface(fake);
  EXPECT_EQ(runtime::sync_wait(ioc, echo_round_trips(handler, echo, 2, 1000)), 2);
  // Restored before the last check. The checks in between are EXPECT, not ASSERT, so a failure
  // there cannot skip this line.
  net::store_default_outbound_interface(before);
  // One connection before the change and one after it: the two streams started together on the new
  // interface had to share theirs.
  EXPECT_EQ(counted.connections_made(), 2u);
  runtime::sync_wait(ioc, handler->stop_background_tasks());
}

// The host's connection loops all reach the one QUIC connection, which
// stays on the engine loop with every stream of it.
TEST_F(Hysteria2EndToEnd, StreamsFromSeveralConnectionLoopsShareTheEngineLoopsConnection) {
  start_inbound();
  boost::asio::io_context engine;
  auto echo = t::start_tcp_echo(engine);
  auto handler = Hysteria2Handler::create(options("pw-a"));
  const session::SocketAddr destination(boost::asio::ip::address_v4::loopback(), echo);
  // Four loops with eight round trips of 128 KiB each give the 32 expected below; `trips.loops`
  // confirms that all four loops took part.
  auto trips = t::round_trips_from_connection_loops(engine, handler, destination, 4, 8, t::echo_exchange(128 << 10));
  EXPECT_EQ(trips.good, 32);
  EXPECT_EQ(trips.loops, 4u);
  EXPECT_EQ(static_cast<Hysteria2Handler&>(*handler).connections_made(), 1u);
}

TEST_F(Hysteria2EndToEnd, WrongPasswordAndWrongRequestAreRefused) {
  start_inbound();
  boost::asio::io_context ioc;
  // Matches neither alice nor bob.
  auto handler = Hysteria2Handler::create(options("nope"));
  session::Session s;
  s.destination = session::SocketAddr(boost::asio::ip::address_v4::loopback(), (*nginx_)->port);
  auto refused = runtime::sync_wait(ioc, handler->connect_stream(s, t::SystemResolver::shared()));
  ASSERT_FALSE(refused.ok());
  // The error has to carry both the cause, with the HTTP status, and the server it was connecting
  // to, so that a log line is enough to find the wrong setting.
  EXPECT_NE(refused.error().display().find("auth failed: response status code 401"), std::string::npos)
      << refused.error().display();
  EXPECT_NE(refused.error().display().find("connect to 127.0.0.1:"), std::string::npos);

  // A GET for /auth gets 404 and the connection is closed: "auth failed".
  auto get_auth = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    // Failures in this coroutine are returned as text, because the ASSERT macros use a plain
    // return, which a coroutine does not allow. The comparison at the end then shows which step
    // failed.
    auto executor = co_await asio::this_coro::executor;
    // Port 0 lets the system choose a free local port.
    auto socket = quic::UdpPacketSocket::bind(executor, quic::Udp::endpoint(quic::Udp::v4(), 0));
    auto config = h3_client_config();
    quic::Udp::endpoint server(boost::asio::ip::address_v4::loopback(), hy_port_);
    auto c = co_await quic::quic_connect(*socket, server, config);
    if (!c) co_return std::pair<std::string, std::string>{"connect failed", ""};
    auto h3 = co_await quic::H3Connection::start(*c);
    if (!h3) co_return std::pair<std::string, std::string>{"h3 failed", ""};
    std::vector<quic::H3Header> request = {
        {":method", "GET"}, {":scheme", "https"}, {":authority", "hysteria"}, {":path", "/auth"}};
    auto response = co_await (*h3)->request(request);
    std::string status = response ? response->get(":status").value_or("") : "no response";
    // The reason is read only after the close has arrived; the 404 response may well come first.
    co_await (*c)->wait_closed();
    co_return std::pair<std::string, std::string>{status, (*c)->close_reason().value_or("")};
  };
  auto [status, reason] = runtime::sync_wait(ioc, get_auth());
  EXPECT_EQ(status, "404");
  EXPECT_EQ(reason, "auth failed");
}

// A client that finishes the QUIC handshake, keeps the connection alive with
// PINGs and never sends its auth request is closed at the handshake bound.
TEST_F(Hysteria2EndToEnd, AClientThatSendsNoAuthRequestIsClosedAtTheHandshakeBound) {
  // 300 ms in place of the default bound, to keep the test short.
  start_inbound(std::nullopt, 0, std::chrono::milliseconds(300));
  boost::asio::io_context ioc;
  // The captures live in the lambda object and not in the coroutine frame, so `silent_client` must
  // exist until sync_wait returns, as it does here.
  auto silent_client = [&]() -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    auto socket = quic::UdpPacketSocket::bind(executor, quic::Udp::endpoint(quic::Udp::v4(), 0));
    auto config = h3_client_config();
    // Shorter than the 300 ms bound, so the connection is never idle for long and an idle timeout
    // cannot be what closes it.
    config.transport.keep_alive = std::chrono::milliseconds(100);
    quic::Udp::endpoint server(boost::asio::ip::address_v4::loopback(), hy_port_);
    auto c = co_await quic::quic_connect(*socket, server, config);
    if (!c) co_return std::string("connect failed");
    // Without the bound nothing would ever close it: give up after 10 s.
    asio::steady_timer give_up(executor, std::chrono::seconds(10));
    // The callback holds its own copy of the connection handle, because it may run after the
    // coroutine's variables are gone.
    auto on_give_up = [quic = *c](const boost::system::error_code& ec) {
      // A cancelled timer also calls back, but with an error set; only a real expiry may close the
      // connection.
      if (!ec) quic->close(0, "still open after 10 s");
    };
    give_up.async_wait(std::move(on_give_up));
    co_await (*c)->wait_closed();
    give_up.cancel();
    co_return (*c)->close_reason().value_or("");
  };
  // If the give-up timer had done the closing, the text would be "still open after 10 s", so the
  // reason tells the two apart.
  EXPECT_EQ(runtime::sync_wait(ioc, silent_client()), "auth failed");
}

TEST_F(Hysteria2EndToEnd, UdpReachesDnsmasqInFragments) {
  auto dns = t::Dnsmasq::start();
  if (!dns) GTEST_SKIP() << "dnsmasq is not installed";
  start_inbound();
  boost::asio::io_context ioc;
  auto o = options("pw-a");
  o.udp_mtu = 40;  // a 15-byte address leaves 16 payload bytes per fragment
  auto handler = Hysteria2Handler::create(std::move(o));
  session::Session s;
  s.network = session::Network::Udp;
  const session::SocketAddr dns_addr(boost::asio::ip::address_v4::loopback(), dns->port);
  s.destination = dns_addr;
  auto datagram = runtime::sync_wait(ioc, handler->connect_datagram(s, t::SystemResolver::shared()));
  ASSERT_TRUE(datagram.ok()) << datagram.error().display();
  EXPECT_TRUE(runtime::sync_wait(ioc, handler->support_udp()));
  for (const std::string name : {"a.skarn.test", "b.skarn.test"}) {
    // A question for this name takes at least 12 + 14 + 4 = 30 bytes, more than one fragment
    // holds, so even the query has to be split and reassembled by the inbound.
    const auto query = t::dns_query(name);
    ASSERT_TRUE(runtime::sync_wait(ioc, (*datagram)->send_to(asio::buffer(query), dns_addr)).ok());
    std::vector<std::uint8_t> answer(1500);
    session::SocksAddr from;
    auto r = runtime::sync_wait(ioc, (*datagram)->recv_from(asio::buffer(answer), from));
    ASSERT_TRUE(r.ok()) << r.ec.message();
    // Cut to the received length, so that the check does not read the unused rest of the buffer as
    // part of the answer.
    answer.resize(r.n);
    EXPECT_TRUE(t::dns_answer_has(answer, 10, 1, 2, 3)) << name;
    // The sender has to be the DNS server as the inbound saw it, not the Hysteria2 server that
    // delivered the datagram.
    EXPECT_EQ(from.to_string(), dns_addr.to_string());
  }
}

TEST_F(Hysteria2EndToEnd, SalamanderOnBothEnds) {
  // The same password is given to the outbound below; the two ends can read each other's packets
  // only if it matches.
  start_inbound("obfs-secret");
  boost::asio::io_context ioc;
  auto echo = t::start_tcp_echo(ioc);
  auto o = options("pw-a");
  o.obfs = SalamanderOptions{"obfs-secret"};
  auto handler = Hysteria2Handler::create(std::move(o));
  EXPECT_EQ(runtime::sync_wait(ioc, echo_round_trips(handler, echo, 4, 256 << 10)), 4);
  runtime::sync_wait(ioc, handler->stop_background_tasks());
}

TEST_F(Hysteria2EndToEnd, PortHoppingMovesAcrossTheInboundPorts) {
  // Three extra ports and the main one give the client four to move between.
  start_inbound(std::nullopt, 3);
  boost::asio::io_context ioc;
  auto echo = t::start_tcp_echo(ioc);
  // The hop socket under a plain QUIC client, hopping every 300 ms while a
  // stream keeps sending.
  PortHopping ports;
  ports.base = hy_port_;
  ports.singles = extra_ports_;
  auto work = [&]() -> asio::awaitable<std::pair<bool, std::size_t>> {
    auto executor = co_await asio::this_coro::executor;
    quic::Udp::endpoint server(boost::asio::ip::address_v4::loopback(), hy_port_);
    auto hop = UdpHop::create(executor, ports, hy_port_, server, std::chrono::milliseconds(300));
    if (!hop) co_return std::pair<bool, std::size_t>{false, 0};
    auto config = h3_client_config();
    auto c = co_await quic::quic_connect(*hop, server, config);
    if (!c) co_return std::pair<bool, std::size_t>{false, 0};
    auto h3 = co_await quic::H3Connection::start(*c);
    if (!h3) co_return std::pair<bool, std::size_t>{false, 0};
    // The handler is bypassed here, so the test logs in itself: a POST to /auth with the password
    // in a header, answered by status 233 on success. Streams are opened only after that.
    std::vector<quic::H3Header> request = {{":method", "POST"},       {":scheme", "https"},
                                           {":authority", "hysteria"}, {":path", "/auth"},
                                           {"hysteria-auth", "pw-a"},   {"hysteria-cc-rx", "0"}};
    auto response = co_await (*h3)->request(request);
    if (!response || response->get(":status") != "233") co_return std::pair<bool, std::size_t>{false, 0};
    // One relayed stream, written in pieces spread over several hops.
    auto opened = co_await (*c)->open_stream();
    if (!opened) co_return std::pair<bool, std::size_t>{false, 0};
    auto stream = std::move(opened).value();
    session::SocksAddr target = session::SocketAddr(boost::asio::ip::address_v4::loopback(), echo);
    auto header = encode_tcp_request(target, "pad");
    co_await write_all(*stream, asio::buffer(header));
    asio::steady_timer pause(executor);
    std::string sent, got;
    std::vector<uint8_t> buf(65536);
    // The response header first.
    std::vector<uint8_t> head;
    // Decodes before each read, so the first pass, with an empty buffer, just leads to reading.
    // The response may come in pieces, and whatever follows it belongs to the echoed data and is
    // kept in `got`.
    for (;;) {
      auto decoded = decode_tcp_response(head);
      if (decoded && decoded->has_value()) {
        got.assign(head.begin() + std::ptrdiff_t((*decoded)->consumed), head.end());
        break;
      }
      auto r = co_await stream->read_some(asio::buffer(buf));
      if (!r.ok()) co_return std::pair<bool, std::size_t>{false, 0};
      head.insert(head.end(), buf.begin(), buf.begin() + std::ptrdiff_t(r.n));
    }
    for (int i = 0; i < 10; ++i) {
      std::string piece = "piece " + std::to_string(i) + ";";
      sent += piece;
      co_await write_all(*stream, asio::buffer(piece));
      // The next piece waits until this one has come back, so both directions are exercised
      // between hops and not just the sending side.
      while (got.size() < sent.size()) {
        auto r = co_await stream->read_some(asio::buffer(buf));
        if (!r.ok()) co_return std::pair<bool, std::size_t>{false, 0};
        got.append(reinterpret_cast<const char*>(buf.data()), r.n);
      }
      // Ten pauses of 120 ms last at least 1.2 s, about four hop intervals of 300 ms. The check at
      // the end asks for only two hops, which leaves room for a slow machine.
      pause.expires_after(std::chrono::milliseconds(120));
      co_await pause.async_wait(asio::use_awaitable);
    }
    std::size_t hops = (*hop)->hops();
    (*c)->close(0, "done");
    co_return std::pair<bool, std::size_t>{got == sent, hops};
  };
  auto [same, hops] = runtime::sync_wait(ioc, work());
  // Equal text means that no piece was lost, repeated or reordered while the ports changed under
  // the stream.
  EXPECT_TRUE(same);
  EXPECT_GE(hops, 2u);
}

}  // namespace
}  // namespace skarn::proxy::hysteria2
