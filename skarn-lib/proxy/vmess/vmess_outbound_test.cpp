/*
 * Runs the VMess outbound against a real v2ray server, with nginx as the web target and dnsmasq
 * for UDP. Most tests build options with options_for, create a handler and let fetch() get a page
 * through it, so a correct page proves the request, both body directions and any transport at
 * once. The fixture tests are skipped where nginx or v2ray is missing. The last two tests use
 * neither program and check settings errors and the API view.
 */
#include "skarn-lib/proxy/vmess/vmess_outbound.h"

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
#include "skarn-lib/proxy/testing/v2ray_peer.h"

namespace skarn::proxy::vmess {
namespace {

namespace t = proxy::testing;
using session::SocksAddr;

// The alter id given to options_for has to match the user's entry in users(): 0 for this one, 4
// for the next.
constexpr const char* kAeadUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kLegacyUser = "27848739-7e62-4138-9fd3-098a63964b6b";

// Both users: the first only with the AEAD header, the second with four
// alter ids.
std::string users() {
  // Doubled braces are how fmt writes a literal brace; the two single pairs take the UUIDs.
  return fmt::format(R"({{"clients": [{{"id": "{}", "alterId": 0}}, {{"id": "{}", "alterId": 4}}]}})", kAeadUser,
                     kLegacyUser);
}

// {cert} and {key} are plain text here: the tests join this string with +, so its braces are not
// doubled as they are in users().
const char* const kTls =
    R"("security": "tls", "tlsSettings": {"certificates": [{"certificateFile": "{cert}", "keyFile": "{key}"}]})";

transport::TlsOptions tls_options(std::vector<std::string> alpn) {
  return t::tls_accepting_any("v2ray.skarn.test", std::move(alpn));
}

// Leaves TLS and transport unset, which means plain TCP to the server; tests that need more set
// those fields on the result. The name "vm" is what fetch() expects in the chain.
HandlerOptions options_for(std::uint16_t port, std::string uuid, std::uint16_t alter_id, std::string security) {
  HandlerOptions o;
  o.name = "vm";
  o.server = "127.0.0.1";
  o.port = port;
  o.uuid = std::move(uuid);
  o.alter_id = alter_id;
  o.security = std::move(security);
  return o;
}

class VmessOutboundTest : public t::LocalInboundFixture<mixed::MixedInbound> {
 protected:
  void SetUp() override {
    if (!*nginx_) GTEST_SKIP() << "nginx is not installed";
    if (!t::find_program("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  }

  // GET / from the suite's nginx through `handler`, read to the end.
  std::string fetch(const AnyOutboundHandler& handler) {
    boost::asio::io_context ioc;
    session::Session s;
    // A domain destination travels in the request as a name, so it is the v2ray server that
    // resolves localhost.
    s.destination = *SocksAddr::domain("localhost", (*nginx_)->port);
    auto stream = runtime::sync_wait(ioc, handler->connect_stream(s, nullptr));
    // Failures come back as text instead of stopping the test, so the caller's comparison prints
    // the step that failed.
    if (!stream.ok()) return "connect failed: " + stream.error().display();
    if ((*stream)->chain()->names() != std::vector<std::string>{"vm"}) return "wrong chain";
    // HTTP/1.0 without keep-alive makes nginx close after the reply, and that close ends the read
    // loop below.
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    if (!runtime::sync_wait(ioc, write_all(**stream, asio::buffer(request))).ok()) return "write failed";
    std::string reply;
    char buf[4096];
    for (;;) {
      auto r = runtime::sync_wait(ioc, (*stream)->read_some(asio::buffer(buf)));
      // Appended before the check, so bytes delivered together with the end of the stream are
      // kept.
      reply.append(buf, r.n);
      if (!r.ok()) break;
    }
    const auto body = reply.find("\r\n\r\n");
    // The body starts after the blank line. A reply without one is returned whole, so that it
    // shows in the failure text.
    return body == std::string::npos ? reply : reply.substr(body + 4);
  }
};

TEST_F(VmessOutboundTest, EverySecurityWithBothHeaderForms) {
  auto server = t::V2rayServer::start("vmess", users());
  ASSERT_TRUE(server);
  // This array hides the users() function from here on, which is why the server is started above
  // it.
  const struct {
    const char* uuid;
    std::uint16_t alter_id;
  } users[] = {{kAeadUser, 0}, {kLegacyUser, 4}};
  for (const auto& user : users) {
    // Eight handlers in all, four ciphers for each of two users, against one server: the cipher is
    // the client's choice and needs no server setting.
    for (const char* security : {"auto", "aes-128-gcm", "chacha20-poly1305", "none"}) {
      auto handler = VmessHandler::create(options_for(server->port, user.uuid, user.alter_id, security));
      EXPECT_EQ(fetch(handler), "hello from nginx\n") << security << " alter id " << user.alter_id;
    }
  }
}

TEST_F(VmessOutboundTest, CurlThroughTheMixedPort) {
  auto server = t::V2rayServer::start("vmess", users());
  ASSERT_TRUE(server);
  sink_ = std::make_shared<t::RelaySink>(VmessHandler::create(options_for(server->port, kAeadUser, 0, "aes-128-gcm")));
  start();
  // With socks5h curl leaves the host name to the proxy, so the name passes through the inbound as
  // well. The time limit turns a stalled relay into a failed comparison.
  auto got = t::run_program({"/usr/bin/curl", "-s", "--max-time", "5", "--proxy",
                             "socks5h://127.0.0.1:" + std::to_string(port_), site()});
  EXPECT_EQ(got.out, "hello from nginx\n");
}

TEST_F(VmessOutboundTest, TheTransports) {
  const std::string tls = kTls;
  auto tcp_tls = t::V2rayServer::start("vmess", users(), "{\"network\": \"tcp\", " + tls + "}");
  auto ws = t::V2rayServer::start("vmess", users(), R"({"network": "ws", "wsSettings": {"path": "/vm"}})");
  auto h2 = t::V2rayServer::start(
      "vmess", users(),
      R"({"network": "http", "httpSettings": {"path": "/h2", "host": ["v2ray.skarn.test"]}, )" + tls + "}");
  ASSERT_TRUE(tcp_tls && ws && h2);

  auto over_tls = options_for(tcp_tls->port, kAeadUser, 0, "aes-128-gcm");
  // An empty ALPN list suits plain VMess inside TLS, where no HTTP version has to be agreed.
  over_tls.tls = tls_options({});
  EXPECT_EQ(fetch(VmessHandler::create(over_tls)), "hello from nginx\n") << "tls";

  auto over_ws = options_for(ws->port, kLegacyUser, 4, "chacha20-poly1305");
  transport::WsOptions wso;
  wso.host = "127.0.0.1";
  wso.port = ws->port;
  wso.path = "/vm";
  // Stores a copy, so changing the port of wso further down does not affect this handler.
  over_ws.transport = wso;
  EXPECT_EQ(fetch(VmessHandler::create(over_ws)), "hello from nginx\n") << "ws";

  auto over_h2 = options_for(h2->port, kAeadUser, 0, "auto");
  // HTTP/2 over TLS is agreed through ALPN, so h2 has to be offered here.
  over_h2.tls = tls_options({"h2"});
  transport::H2Options h2o;
  h2o.hosts = {"v2ray.skarn.test"};
  h2o.path = "/h2";
  over_h2.transport = h2o;
  EXPECT_EQ(fetch(VmessHandler::create(over_h2)), "hello from nginx\n") << "h2";

  // WebSocket behind nginx, which ends TLS and passes the upgrade on.
  const auto cert = tls::testing::make_cert("v2ray.skarn.test", nullptr, -60, 3600, false);
  // The certificate files go into the directory of the ws server, so ws has to stay alive as long
  // as the front does, both for them and as its backend.
  ws->dir.write("front.pem", cert.cert_pem);
  ws->dir.write("front.key", cert.key_pem);
  const auto front_port = t::free_port();
  auto front = t::Nginx::start(t::websocket_tls_front(front_port, (ws->dir.path() / "front.pem").string(),
                                                      (ws->dir.path() / "front.key").string(), "/vm", ws->port));
  ASSERT_TRUE(front && t::wait_for_tcp(front_port));
  auto behind_nginx = options_for(front_port, kAeadUser, 0, "aes-128-gcm");
  // The WebSocket upgrade is an HTTP/1.1 mechanism, so that is the protocol offered to the front.
  behind_nginx.tls = tls_options({"http/1.1"});
  // Only the port changes: the path is still /vm, which the front forwards to the v2ray server.
  wso.port = front_port;
  behind_nginx.transport = wso;
  EXPECT_EQ(fetch(VmessHandler::create(behind_nginx)), "hello from nginx\n") << "ws behind nginx";
}

TEST_F(VmessOutboundTest, UdpCarriesDnsQueriesToDnsmasq) {
  auto dns = t::Dnsmasq::start();
  if (!dns) GTEST_SKIP() << "dnsmasq is not installed";
  auto server = t::V2rayServer::start("vmess", users());
  ASSERT_TRUE(server);
  boost::asio::io_context ioc;
  for (const auto& [uuid, alter_id] : {std::pair{kAeadUser, 0}, std::pair{kLegacyUser, 4}}) {
    auto handler = VmessHandler::create(options_for(server->port, uuid, static_cast<std::uint16_t>(alter_id), "auto"));
    session::Session s;
    s.network = session::Network::Udp;
    const session::SocketAddr dns_addr(boost::asio::ip::address_v4::loopback(), dns->port);
    s.destination = dns_addr;
    auto datagram = runtime::sync_wait(ioc, handler->connect_datagram(s, nullptr));
    ASSERT_TRUE(datagram.ok()) << datagram.error().display();
    // Two queries over one datagram show that the connection carries further packets after the
    // first exchange.
    for (const std::string name : {"a.skarn.test", "b.skarn.test"})
      EXPECT_EQ(t::dns_round_trip(ioc, **datagram, dns_addr, name), "") << uuid;
    // The datagram serves its one destination only.
    const auto other = *SocksAddr::from_str("1.1.1.1:53");
    const auto query = t::dns_query("c.skarn.test");
    // The address is compared before anything is written, so the refusal leaves the connection
    // usable for the send below.
    auto refused = runtime::sync_wait(ioc, (*datagram)->send_to(asio::buffer(query), other));
    EXPECT_EQ(refused.ec.message(), "udp packet dst_addr not match");
    // One chunk per datagram: a payload above it is refused.
    std::vector<std::uint8_t> big(20000);
    auto too_big = runtime::sync_wait(ioc, (*datagram)->send_to(asio::buffer(big), dns_addr));
    EXPECT_EQ(too_big.ec.message(), "failed to write entire datagram, written: 16368");
  }
}

// A plain TEST, so it runs without nginx or v2ray. The exact texts matter: they come from
// parse_security and build_request, which open() calls before it dials.
TEST(VmessOutbound, BadSettingsFailTheConnectBeforeDialing) {
  boost::asio::io_context ioc;
  session::Session s;
  s.destination = *SocksAddr::domain("a", 80);
  // Port 1 refuses: reaching the dial would fail differently.
  auto bad_cipher = VmessHandler::create(options_for(1, kAeadUser, 0, "aes-256-gcm"));
  auto r1 = runtime::sync_wait(ioc, bad_cipher->connect_stream(s, nullptr));
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().display(), "invalid security");
  auto bad_uuid = VmessHandler::create(options_for(1, "1234", 0, "auto"));
  auto r2 = runtime::sync_wait(ioc, bad_uuid->connect_stream(s, nullptr));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().display(), "invalid uuid format, should be xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
}

TEST(VmessOutbound, ApiViewCarriesNoUuid) {
  auto opts = options_for(443, kAeadUser, 2, "auto");
  // Settings that differ from a bare handler: udp off, the connector "hop" and TLS on. They return
  // below as false, "hop" and "tls":true, while the UUID is absent from the expected JSON.
  opts.udp = false;
  opts.common_opts.connector = "hop";
  opts.tls = tls_options({});
  t::expect_outbound_face(
      VmessHandler::create(opts),
      {R"({"alter-id":2,"cipher":"auto","port":443,"server":"127.0.0.1","tls":true})", false,
       ConnectorType::All, "hop", "Vmess { name: \"vm\" }", OutboundType::Vmess});
}

}  // namespace
}  // namespace skarn::proxy::vmess
