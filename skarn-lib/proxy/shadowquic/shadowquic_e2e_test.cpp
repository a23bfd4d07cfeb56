// The ShadowQUIC outbound with the engine's own client (QUIC on the own
// TLS 1.3 engine, JLS) against our ShadowQUIC test server: curl through the
// mixed port to nginx, DNS to dnsmasq over datagrams and over streams, a
// second connection that resumes with 0-RTT, and the wrong secrets that
// end in forwarding to the camouflage site.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <future>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/identity.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"
#include "skarn-lib/proxy/quic/quic_server.h"
#include "skarn-lib/proxy/shadowquic/shadowquic_outbound.h"
#include "skarn-lib/proxy/shadowquic/testing/shadowquic_server.h"
#include "skarn-lib/proxy/testing/echo_server.h"
#include "skarn-lib/proxy/testing/local_inbound_fixture.h"

namespace skarn::proxy::shadowquic {
namespace {

namespace t = proxy::testing;
namespace ip = boost::asio::ip;
using testing::ShadowQuicTestServer;

constexpr const char* kCamouflage = "camouflage.skarn.test";

// A QUIC site with a certificate nobody trusts: where the test server
// sends the clients it does not answer.
struct CamouflageSite {
  // Declared first and so destroyed last: the server, started on this context's executor, is
  // released before the context goes.
  boost::asio::io_context ioc;
  std::shared_ptr<quic::QuicServer> server;
  std::thread thread;
  quic::Udp::endpoint endpoint;

  CamouflageSite() {
    auto identity = tls::self_signed_p256_identity(kCamouflage);
    auto credentials = quic::QuicServerCredentials::load(*identity);
    // Port 0 lets the system pick a free port; local_endpoint() then tells which one, and the
    // fixture passes it on as the server's upstream.
    auto socket = quic::UdpPacketSocket::bind(ioc.get_executor(), quic::Udp::endpoint(ip::address_v4::loopback(), 0));
    endpoint = (*socket)->local_endpoint();
    quic::QuicServerConfig config;
    config.credentials = *credentials;
    config.alpn = {"h3"};
    server = quic::QuicServer::start(ioc.get_executor(), *socket, std::move(config));
    thread = std::thread([this] {
      // The guard keeps run() from returning when nothing is pending, so the thread lives until
      // ioc.stop().
      auto work = boost::asio::make_work_guard(ioc);
      ioc.run();
    });
  }
  ~CamouflageSite() {
    boost::asio::post(ioc, [this] { server->close(); });
    ioc.stop();
    // The thread uses ioc, and destroying a std::thread that is still joinable terminates the
    // process, so it has to end before the members do.
    thread.join();
  }
};

// Gives each test a fresh camouflage site and a ShadowQUIC server that relays to it. Counters in
// seen() therefore start anew per test. Tests build their handlers from options(); only the curl
// test goes through the mixed port.
class ShadowQuicEndToEnd : public t::LocalInboundFixture<mixed::MixedInbound> {
 protected:
  void SetUp() override {
    site_ = std::make_unique<CamouflageSite>();
    // The site must be up first, since its endpoint is the upstream here. Each user is a password
    // followed by its username, and the one-second idle time lets a test watch relays expire
    // without a long wait.
    server_ = ShadowQuicTestServer::start({.users = {{"pw-bob", "bob"}, {"pw-alice", "alice"}},
                                           .server_name = std::string(kCamouflage),
                                           .upstream = site_->endpoint,
                                           .forward_idle = std::chrono::seconds(1)});
    ASSERT_TRUE(server_);
  }

  // The handler's cached connection goes on the engine's thread.
  void TearDown() override {
    // The reverse of SetUp: the handler goes while its server still runs, and the server goes
    // before the site it forwards to.
    stop_on_engine(std::move(mixed_handler_));
    server_.reset();
    site_.reset();
  }

  // The defaults are a pair the server knows; tests of wrong secrets override one of them. The
  // address holds the server's port, so this can only be called after SetUp has started the
  // server.
  ShadowQuicOptions options(std::string password = "pw-alice", std::string username = "alice") {
    ShadowQuicOptions o;
    o.name = "sq";
    o.addr = "127.0.0.1:" + std::to_string(server_->port());
    o.username = std::move(username);
    o.password = std::move(password);
    o.server_name = kCamouflage;
    o.alpn = {"h3"};
    return o;
  }

  std::string curl_through_mixed(const std::string& path) {
    // With socks5h, curl hands the host name to the proxy instead of resolving it itself. Only the
    // output is returned, so a failed transfer shows up as a body that does not match.
    return t::run_program({"/usr/bin/curl", "-s", "--max-time", "20", "--proxy",
                           "socks5h://127.0.0.1:" + std::to_string(port_), site(path)})
        .out;
  }

  std::unique_ptr<CamouflageSite> site_;
  std::unique_ptr<ShadowQuicTestServer> server_;
  AnyOutboundHandler mixed_handler_;
};

TEST_F(ShadowQuicEndToEnd, CurlThroughTheMixedPortReachesNginx) {
  if (!*nginx_) GTEST_SKIP() << "nginx is not installed";
  mixed_handler_ = ShadowQuicHandler::create(options());
  sink_ = std::make_shared<t::RelaySink>(mixed_handler_);
  start();
  EXPECT_EQ(curl_through_mixed("/"), "hello from nginx\n");
  EXPECT_EQ(curl_through_mixed("/"), "hello from nginx\n");
  auto seen = server_->seen();
  // Two curl runs make two connects but leave one user entry, because the sessions of a handler
  // share its connection.
  EXPECT_EQ(seen.users, std::vector<std::string>{"alice"});
  EXPECT_EQ(seen.connects.size(), 2u);
  EXPECT_EQ(seen.refused, 0);
}

TEST_F(ShadowQuicEndToEnd, DnsToDnsmasqOverDatagramsAndOverStreams) {
  auto dnsmasq = t::Dnsmasq::start();
  if (!dnsmasq) GTEST_SKIP() << "dnsmasq is not installed";
  boost::asio::io_context ioc;
  const session::SocketAddr dns(ip::address_v4::loopback(), dnsmasq->port);
  for (bool over_stream : {false, true}) {
    SCOPED_TRACE(over_stream ? "over streams" : "over datagrams");
    auto o = options();
    o.over_stream = over_stream;
    // The mode is fixed in the options, so each pass builds its own handler and opens its own
    // association.
    auto handler = std::make_shared<ShadowQuicHandler>(std::move(o));
    session::Session s;
    s.network = session::Network::Udp;
    s.source = session::SocketAddr(ip::make_address("127.0.0.1"), 40000);
    auto datagram = runtime::sync_wait(ioc, handler->connect_datagram(s, t::SystemResolver::shared()));
    ASSERT_TRUE(datagram.ok()) << datagram.error().display();
    EXPECT_EQ(t::dns_round_trip(ioc, **datagram, dns, "one.skarn.test"), "");
    // A second query reuses the context of the same destination.
    EXPECT_EQ(t::dns_round_trip(ioc, **datagram, dns, "two.skarn.test"), "");
    // The association is dropped before the handler's background tasks are stopped, and both
    // happen while ioc still exists.
    datagram->reset();
    runtime::sync_wait(ioc, handler->stop_background_tasks());
  }
  auto seen = server_->seen();
  // One association per pass, in loop order: 0x03 for datagrams, then 0x04 for streams.
  EXPECT_EQ(seen.associations, (std::vector<uint8_t>{0x03, 0x04}));
  // Two passes of two queries make four, so the count covers the queries and not their replies.
  EXPECT_EQ(seen.udp_packets, 4);
}

// Returns the echoed text, or a message naming the step that failed, so that a failing EXPECT_EQ
// shows where it stopped.
asio::awaitable<std::string> sq_echo(ShadowQuicConnection& c, uint16_t port, std::string text) {
  auto stream = co_await c.open_bi();
  if (!stream) co_return "open: " + stream.error().display();
  auto request = encode_shadowquic_request(kShadowQuicConnect, session::SocketAddr(ip::address_v4::loopback(), port));
  // The text shares one write with the request, so it leaves without waiting for an answer from
  // the server. On a resumed connection this is what lets payload travel early.
  request.insert(request.end(), text.begin(), text.end());
  co_await write_all(**stream, asio::buffer(request));
  // Sized by what was sent: for "again" read_exact waits for 5 bytes, and a stream ending sooner
  // is reported as a read error.
  std::string back(text.size(), '\0');
  auto r = co_await read_exact(**stream, asio::buffer(back));
  co_return r.ok() ? back : "read: " + r.ec.message();
}

// Taking the shared_ptr by value keeps the socket alive in the coroutine's frame, which matters
// because it is spawned detached.
asio::awaitable<void> sq_udp_echo(std::shared_ptr<boost::asio::ip::udp::socket> socket) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    boost::asio::ip::udp::endpoint from;
    // as_tuple delivers an error as a value instead of an exception, so a failed receive simply
    // ends the loop. A failed send is ignored and the next packet is awaited.
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await socket->async_send_to(asio::buffer(buf.data(), n), from, asio::as_tuple(asio::use_awaitable));
  }
}

// One packet through a new association (datagrams) on `c`, straight away.
asio::awaitable<std::string> sq_udp_ping(ShadowQuicConnection& c, session::SocketAddr echo) {
  auto stream = co_await c.open_bi();
  if (!stream) co_return "open: " + stream.error().display();
  // The request names no peer, only the unspecified address with port 0; the destination is given
  // with each packet in send_to.
  const auto request = encode_shadowquic_request(kShadowQuicAssociateDatagram, session::SocketAddr(ip::address_v4::any(), 0));
  co_await write_all(**stream, asio::buffer(request));
  // The request has to be written before this call, and false has to agree with the datagram
  // command in it.
  auto association = co_await c.associate(std::move(stream).value(), false);
  if (!association) co_return "associate: " + association.error().display();
  const std::string ping = "udp ping";
  auto sent = co_await (*association)->send_to(asio::buffer(ping), echo);
  if (!sent.ok()) co_return "send: " + sent.ec.message();
  std::string back(64, '\0');
  session::SocksAddr from;
  auto r = co_await (*association)->recv_from(asio::buffer(back), from);
  if (!r.ok()) co_return "receive: " + r.ec.message();
  // The buffer holds 64 bytes but the reply is shorter: "udp ping" cuts it to 8, without which the
  // comparison would see trailing zeros.
  back.resize(r.n);
  // A reply from any other address yields a text with that address, so the source is checked along
  // with the payload.
  co_return from == session::SocksAddr(echo) ? back : "from " + from.to_string();
}

TEST_F(ShadowQuicEndToEnd, ASecondConnectionResumesAndSendsZeroRtt) {
  boost::asio::io_context ioc;
  const auto echo = t::start_tcp_echo(ioc);
  ShadowQuicHandler handler(options());
  // The client is driven directly because the handler would share one connection. Both connections
  // must come from the same client for the second to resume with the ticket the first received.
  auto client = runtime::sync_wait(ioc, engine_shadowquic_client()->make(handler.settings(std::nullopt, std::nullopt)));
  ASSERT_TRUE(client.ok()) << client.error().display();
  auto first = runtime::sync_wait(ioc, (*client)->connect());
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(runtime::sync_wait(ioc, sq_echo(**first, echo, "one-rtt")), "one-rtt");
  // The ticket came with the handshake; the next request keeps it.
  EXPECT_EQ(runtime::sync_wait(ioc, sq_echo(**first, echo, "again")), "again");
  auto udp = std::make_shared<boost::asio::ip::udp::socket>(
      ioc, boost::asio::ip::udp::endpoint(ip::address_v4::loopback(), 0));
  // The echo only makes progress while a later sync_wait drives ioc, which is enough as each ping
  // is awaited that way.
  asio::co_spawn(ioc, sq_udp_echo(udp), asio::detached);
  const session::SocketAddr udp_echo(ip::address_v4::loopback(), udp->local_endpoint().port());
  auto second = runtime::sync_wait(ioc, (*client)->connect());
  ASSERT_TRUE(second.ok()) << second.error().display();
  // Both kinds of request go out before the handshake has finished.
  EXPECT_EQ(runtime::sync_wait(ioc, sq_udp_ping(**second, udp_echo)), "udp ping");
  EXPECT_EQ(runtime::sync_wait(ioc, sq_echo(**second, echo, "zero-rtt")), "zero-rtt");
  // The server counts on its own schedule, so the test waits for both connections before it reads
  // the counters below.
  ASSERT_TRUE(server_->wait_for([](const ShadowQuicTestServer::Seen& s) { return s.connections == 2; }));
  // One of two: the first connection had no ticket and made a full handshake, the second resumed
  // and sent early data.
  EXPECT_EQ(server_->seen().resumed, 1);
  EXPECT_EQ(server_->seen().early_data, 1);
  (*first)->close(0, "done");
  (*second)->close(0, "done");
  // Keeps ioc running until the second connection has finished closing, before the locals are
  // destroyed.
  runtime::sync_wait(ioc, (*second)->wait_closed());
}

TEST_F(ShadowQuicEndToEnd, WrongSecretsEndAtTheCamouflageSite) {
  boost::asio::io_context ioc;
  struct Case {
    const char* name;
    ShadowQuicOptions options;
  };
  auto wrong_name = options();
  wrong_name.server_name = "other.skarn.test";
  // Each case is wrong in one part only. "pw-bob" and "alice" are both known to the server, but
  // not as a pair, so the two must be checked together.
  const Case cases[] = {
      {"wrong password", options("pw-bob", "alice")},
      {"wrong username", options("pw-alice", "bob")},
      {"wrong server name", wrong_name},
  };
  int refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = std::make_shared<ShadowQuicHandler>(c.options);
    session::Session s;
    // The destination is never reached: connecting fails in the handshake, before a stream could
    // carry the request.
    s.destination = session::SocketAddr(ip::address_v4::loopback(), 9);
    auto failed = runtime::sync_wait(ioc, handler->connect_stream(s, t::SystemResolver::shared()));
    ASSERT_FALSE(failed.ok());
    // The site answered: its certificate is what the client refused.
    EXPECT_TRUE(failed.error().display().starts_with("can't open shadowquic connection due to: "))
        << failed.error().display();
    EXPECT_NE(failed.error().display().find("certificate"), std::string::npos) << failed.error().display();
    ++refused;
    // One server serves all the cases, so its count is cumulative: 1, 2 and 3 after the respective
    // cases. The wait covers the server counting later than the client fails.
    EXPECT_TRUE(server_->wait_for([&](const ShadowQuicTestServer::Seen& seen) { return seen.refused == refused; }));
    runtime::sync_wait(ioc, handler->stop_background_tasks());
  }
  // A forwarded client whose port changed: its next packet (short header,
  // a connection ID of the site) comes from a new address and is relayed.
  ip::udp::socket moved(ioc, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  std::vector<uint8_t> short_packet(48, 0x5a);
  // In 0x41 the top bit is clear, which marks a short header, and the next one is QUIC's fixed
  // bit, which is set.
  short_packet[0] = 0x41;
  moved.send_to(boost::asio::buffer(short_packet), ip::udp::endpoint(ip::address_v4::loopback(), server_->port()));
  EXPECT_TRUE(server_->wait_for([](const ShadowQuicTestServer::Seen& s) { return s.rebound == 1; }));
  auto seen = server_->seen();
  EXPECT_EQ(seen.connections, 0);
  // Three refused clients and the moved socket give at least four; the exact number is left open.
  EXPECT_GE(seen.forwarded, 4);
  // Quiet relays go after their idle time.
  EXPECT_TRUE(server_->wait_for([](const ShadowQuicTestServer::Seen& s) { return s.forwards_expired == 4; }));
}

}  // namespace
}  // namespace skarn::proxy::shadowquic
