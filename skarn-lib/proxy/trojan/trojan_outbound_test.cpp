/*
 * Runs the Trojan outbound against local peer processes: a trojan server for the common path, or
 * v2ray behind nginx for WebSocket. The fixture starts the trojan server with nginx's port, so
 * nginx is both the site being fetched and the fallback for unrecognised clients. A test then
 * builds a handler from options_for and either lets curl reach it through the mixed inbound, or
 * drives it directly with sync_wait on its own io_context. Tests whose programs are not installed
 * are skipped. The API view test needs no peer.
 */
#include "skarn-lib/proxy/trojan/trojan_outbound.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"
#include "skarn-lib/proxy/testing/echo_server.h"
#include "skarn-lib/proxy/testing/local_inbound_fixture.h"
#include "skarn-lib/proxy/testing/outbound_face.h"
#include "skarn-lib/proxy/testing/tls_accepting_any.h"
#include "skarn-lib/proxy/testing/trojan_peer.h"

namespace skarn::proxy::trojan {
namespace {

namespace t = proxy::testing;
using session::SocksAddr;

HandlerOptions options_for(std::uint16_t port, std::string password) {
  HandlerOptions o;
  o.name = "tj";
  o.server = "127.0.0.1";
  o.port = port;
  o.password = std::move(password);
  o.udp = true;
  // The server is dialled by its loopback address, so the TLS name is given here; it is the name
  // TrojanOverWs puts in its certificate.
  o.tls = t::tls_accepting_any("trojan.skarn.test", {"http/1.1"});
  return o;
}

// A skip in SetUp keeps the test body from running, so the tests use server_ and *nginx_ without
// checking them again.
class TrojanOutboundTest : public t::LocalInboundFixture<mixed::MixedInbound> {
 protected:
  void SetUp() override {
    if (!*nginx_) GTEST_SKIP() << "nginx is not installed";
    auto started = t::TrojanServer::start("s3cret", (*nginx_)->port);
    if (!started) GTEST_SKIP() << "trojan is not installed";
    server_.emplace(std::move(*started));
  }

  // Optional because it can only be filled in SetUp, once nginx's port is known.
  std::optional<t::TrojanServer> server_;
};

TEST_F(TrojanOutboundTest, CurlThroughTheMixedPortReachesNginx) {
  auto handler = TrojanHandler::create(options_for(server_->port, "s3cret"));
  sink_ = std::make_shared<t::RelaySink>(handler);
  start();
  // With socks5h curl leaves the host name to the proxy. Both schemes go to the same port_, so the
  // mixed inbound has to tell the two protocols apart.
  for (const std::string scheme : {"socks5h", "http"}) {
    auto got = t::run_program({"/usr/bin/curl", "-s", "--max-time", "5", "--proxy",
                               scheme + "://127.0.0.1:" + std::to_string(port_), site()});
    EXPECT_EQ(got.out, "hello from nginx\n") << scheme;
  }
}

TEST_F(TrojanOutboundTest, UdpCarriesADnsQueryToDnsmasq) {
  auto dns = t::Dnsmasq::start();
  if (!dns) GTEST_SKIP() << "dnsmasq is not installed";
  boost::asio::io_context ioc;
  auto handler = TrojanHandler::create(options_for(server_->port, "s3cret"));
  session::Session s;
  s.network = session::Network::Udp;
  const session::SocketAddr dns_addr(boost::asio::ip::address_v4::loopback(), dns->port);
  // The destination is also the address each query is sent to below; the trojan server itself is
  // dialled through the handler's options.
  s.destination = dns_addr;
  auto datagram = runtime::sync_wait(ioc, handler->connect_datagram(s, nullptr));
  ASSERT_TRUE(datagram.ok()) << datagram.error().display();
  EXPECT_EQ((*datagram)->chain()->names(), std::vector<std::string>{"tj"});
  // Both queries use the one datagram, so the framing on the underlying stream has to hold beyond
  // the first packet.
  for (const std::string name : {"a.skarn.test", "b.skarn.test"})
    EXPECT_EQ(t::dns_round_trip(ioc, **datagram, dns_addr, name), "");
}

TEST_F(TrojanOutboundTest, AWrongPasswordIsHandedToTheServersFallback) {
  boost::asio::io_context ioc;
  auto handler = TrojanHandler::create(options_for(server_->port, "wrong"));
  session::Session s;
  s.destination = *SocksAddr::domain("localhost", (*nginx_)->port);
  // No reply header: the connect succeeds, and what follows reaches nginx
  // behind the digest, which it refuses as a bad request.
  auto stream = runtime::sync_wait(ioc, handler->connect_stream(s, nullptr));
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(runtime::sync_wait(ioc, write_all(**stream, asio::buffer(request))).ok());
  // Twelve bytes are exactly the length of "HTTP/1.1 400"; read_exact waits for that many and the
  // rest of the reply stays unread.
  std::string reply(12, '\0');
  ASSERT_TRUE(runtime::sync_wait(ioc, read_exact(**stream, asio::buffer(reply))).ok());
  EXPECT_EQ(reply, "HTTP/1.1 400");
}

// v2ray's trojan inbound with the WebSocket transport, behind nginx, which
// ends TLS and passes the upgrade on.
struct TrojanOverWs {
  // Members are destroyed in reverse order, so nginx and v2ray go before the directory holding
  // their configuration, certificate and key.
  t::TempDir dir;
  std::uint16_t v2ray_port = 0;
  t::ChildProcess v2ray;
  std::optional<t::Nginx> front;

  static std::optional<TrojanOverWs> start(const std::string& password) {
    auto program = t::find_program("v2ray");
    if (!program) return std::nullopt;
    std::optional<TrojanOverWs> s(std::in_place);
    // The port is chosen before the process starts because the configuration has to name it.
    s->v2ray_port = t::free_port();
    // In a fmt string {{ and }} stand for single braces; the two bare {} take the port and the
    // password.
    s->dir.write("v2ray.json", fmt::format(R"({{"log": {{"loglevel": "none"}},
"inbounds": [{{"listen": "127.0.0.1", "port": {}, "protocol": "trojan",
  "settings": {{"clients": [{{"password": "{}"}}]}},
  "streamSettings": {{"network": "ws", "wsSettings": {{"path": "/tj"}}}}}}],
"outbounds": [{{"protocol": "freedom"}}]}})",
                                           s->v2ray_port, password));
    s->v2ray = t::ChildProcess({*program, "-config", (s->dir.path() / "v2ray.json").string()});
    // v2ray has to accept connections before nginx is put in front of it, or the first upgrade
    // could find nobody listening.
    if (!t::wait_for_tcp(s->v2ray_port)) return std::nullopt;
    const auto cert = tls::testing::make_cert("trojan.skarn.test", nullptr, -60, 3600, false);
    s->dir.write("cert.pem", cert.cert_pem);
    s->dir.write("key.pem", cert.key_pem);
    const auto tls_port = t::free_port();
    auto front = t::Nginx::start(t::websocket_tls_front(tls_port, (s->dir.path() / "cert.pem").string(),
                                                        (s->dir.path() / "key.pem").string(), "/tj", s->v2ray_port));
    if (!front || !t::wait_for_tcp(tls_port)) return std::nullopt;
    s->front.emplace(std::move(*front));
    // Callers dial front->port, so it is set to the port where nginx ends TLS.
    s->front->port = tls_port;
    return s;
  }
};

TEST_F(TrojanOutboundTest, OverWebSocketThroughNginxToV2ray) {
  auto peer = TrojanOverWs::start("s3cret");
  if (!peer) GTEST_SKIP() << "v2ray is not installed";
  auto opts = options_for(peer->front->port, "s3cret");
  transport::WsOptions ws;
  ws.host = "127.0.0.1";
  ws.port = peer->front->port;
  // The same path stands in three places that have to agree: here, in the nginx front and in
  // v2ray's wsSettings.
  ws.path = "/tj";
  opts.transport = ws;
  auto handler = TrojanHandler::create(opts);
  sink_ = std::make_shared<t::RelaySink>(handler);
  start();
  auto got = t::run_program({"/usr/bin/curl", "-s", "--max-time", "5", "--proxy",
                             "socks5h://127.0.0.1:" + std::to_string(port_), site()});
  EXPECT_EQ(got.out, "hello from nginx\n");
}

TEST(TrojanOutbound, ApiViewCarriesNoPassword) {
  // Nothing is dialled, so port 443 needs no listener. The password is set so that its absence
  // from the expected JSON means something.
  auto opts = options_for(443, "s3cret");
  opts.udp = false;
  opts.common_opts.connector = "hop";
  t::expect_outbound_face(TrojanHandler::create(opts),
                          {R"({"port":443,"server":"127.0.0.1","tls":true})", false, ConnectorType::All,
                           "hop", "Trojan { name: \"tj\" }", OutboundType::Trojan});
}

}  // namespace
}  // namespace skarn::proxy::trojan
