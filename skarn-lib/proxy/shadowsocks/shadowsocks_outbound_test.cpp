/*
 * Runs the outbound end to end against real programs, and the 2022 ciphers against the project's
 * own listener. For TCP, curl speaks SOCKS5 to a mixed listener whose sink hands its sessions to
 * the handler under test; that dials the Shadowsocks server, which fetches the page from nginx.
 * For UDP, a DNS query goes straight through the handler's datagram to dnsmasq, without the mixed
 * listener. The first test needs none of these programs; the others skip, or leave out the UDP
 * part, when one is not installed.
 */
#include "skarn-lib/proxy/shadowsocks/shadowsocks_outbound.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"
#include "skarn-lib/proxy/shadowsocks/testing/ss_listener.h"
#include "skarn-lib/proxy/testing/echo_server.h"
#include "skarn-lib/proxy/testing/local_inbound_fixture.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/testing/tls_accepting_any.h"
#include "skarn-lib/proxy/testing/v2ray_peer.h"

namespace skarn::proxy::shadowsocks {
namespace {

namespace ip = boost::asio::ip;
namespace t = proxy::testing;
using Bytes = std::vector<std::uint8_t>;

// The name "ss-out" set here is what the debug text and the connection chain are compared with
// further down.
HandlerOptions options_for(std::string cipher, std::uint16_t port, std::string password = "s3cret") {
  HandlerOptions o;
  o.name = "ss-out";
  o.server = "127.0.0.1";
  o.port = port;
  o.cipher = std::move(cipher);
  o.password = std::move(password);
  return o;
}

// Needs no peer: it checks the handler's descriptive calls, then two connects that fail for
// reasons found on this side.
TEST(ShadowsocksOutbound, ApiViewAnswersAndRefusedCipher) {
  boost::asio::io_context ioc;
  auto opts = options_for("aes-128-gcm", 8388);
  opts.common_opts.connector = "hop";
  auto handler = ShadowsocksHandler::create(opts);
  auto view = runtime::sync_wait(ioc, static_cast<PlainOutboundHandler&>(*handler).as_map());
  // The JSON library keeps object keys sorted, so the exact text is stable. The connector "hop"
  // and the password are set but do not appear, and "plugin" is absent rather than false.
  EXPECT_EQ(view.dump(), R"({"cipher":"aes-128-gcm","port":8388,"server":"127.0.0.1"})");
  EXPECT_EQ(handler->debug_string(), "Shadowsocks { name: \"ss-out\" }");
  EXPECT_EQ(handler->dialer_proxy_name(), "hop");
  EXPECT_EQ(handler->proto(), OutboundType::Shadowsocks);
  EXPECT_EQ(runtime::sync_wait(ioc, handler->support_connector()), ConnectorType::All);
  // The view reports that a plugin is set, not which one or its options.
  opts.plugin = transport::SimpleObfsHttpOptions{"example.org", 80};
  auto with_plugin = runtime::sync_wait(ioc, static_cast<PlainOutboundHandler&>(*ShadowsocksHandler::create(opts)).as_map());
  EXPECT_EQ(with_plugin["plugin"], true);

  session::Session s;
  s.destination = *session::SocksAddr::domain("example.org", 80);
  // Cipher names are matched by case: the upper-case spelling of a known cipher is refused.
  // create() still returns a handler, and the error arrives with the connect.
  auto refused = runtime::sync_wait(ioc, ShadowsocksHandler::create(options_for("AES-128-GCM", 8388))
                                             ->connect_stream(s, t::SystemResolver::shared()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "unsupported cipher");

  // The .invalid domain is reserved and does not resolve. The error names the server, not the
  // session's destination example.org, because a datagram connect has to look up the server first.
  auto unresolved = options_for("aes-128-gcm", 8388);
  unresolved.server = "no-such-host.invalid";
  auto datagram = runtime::sync_wait(ioc, ShadowsocksHandler::create(unresolved)
                                              ->connect_datagram(s, t::SystemResolver::shared()));
  ASSERT_FALSE(datagram.ok());
  EXPECT_TRUE(datagram.error().display().starts_with("failed to resolve no-such-host.invalid")) << datagram.error().display();
}

// ss-server on a free port with UDP relaying, for one cipher.
struct SsServer {
  std::uint16_t port = 0;
  t::ChildProcess process;
  // Gives nothing both when the program is missing and when its port does not come up, so callers
  // that want a skip look for the program beforehand.
  static std::optional<SsServer> start(const std::string& cipher, const std::string& password = "s3cret") {
    auto program = t::find_program("ss-server");
    if (!program) return std::nullopt;
    SsServer s;
    s.port = t::free_port();
    // The -u option adds UDP relaying on the same port number. The wait below only proves that the
    // TCP side is up.
    s.process = t::ChildProcess({*program, "-s", "127.0.0.1", "-p", std::to_string(s.port), "-k", password, "-m",
                                 cipher, "-u"});
    if (!t::wait_for_tcp(s.port)) return std::nullopt;
    return s;
  }
};

class ShadowsocksPeerTest : public t::LocalInboundFixture<mixed::MixedInbound> {
 protected:
  void SetUp() override {
    if (!*nginx_) GTEST_SKIP() << "nginx is not installed";
    if (!t::find_program("ss-server")) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  }

  // Serves a mixed listener whose sessions all go through `handler`.
  void serve_through(AnyOutboundHandler handler) {
    // Tests call this several times with different handlers; the new sink has to be in place
    // before start() so that the next curl() goes through the new handler.
    sink_ = std::make_shared<t::RelaySink>(std::move(handler));
    start();
  }

  // With socks5h, curl passes the host name on instead of resolving it. Since -s silences errors,
  // a failed fetch yields an empty string, which the 2022 test uses as its sign of refusal;
  // --max-time bounds each attempt to 5 seconds.
  std::string curl() {
    return t::run_program({"/usr/bin/curl", "-s", "--max-time", "5", "--proxy",
                           "socks5h://127.0.0.1:" + std::to_string(port_), site()})
        .out;
  }
};

// Sends one DNS query through the handler's UDP path and tells whether the answer holds 10.1.2.3.
// Failed steps are also recorded as test failures on the way.
bool dns_through(const AnyOutboundHandler& handler, std::uint16_t dns_port) {
  boost::asio::io_context ioc;
  session::Session s;
  s.network = session::Network::Udp;
  const session::SocketAddr dns_addr(ip::address_v4::loopback(), dns_port);
  s.destination = dns_addr;
  auto datagram = runtime::sync_wait(ioc, handler->connect_datagram(s, t::SystemResolver::shared()));
  EXPECT_TRUE(datagram.ok()) << datagram.error().display();
  // EXPECT does not leave the function, and the datagram must not be dereferenced after a failed
  // connect.
  if (!datagram.ok()) return false;
  EXPECT_EQ((*datagram)->chain()->names(), std::vector<std::string>{"ss-out"});
  const auto query = t::dns_query("a.skarn.test");
  auto sent = runtime::sync_wait(ioc, (*datagram)->send_to(asio::buffer(query), dns_addr));
  EXPECT_TRUE(sent.ok()) << sent.ec.message();
  Bytes answer(1500);
  session::SocksAddr from;
  auto r = runtime::sync_wait(ioc, (*datagram)->recv_from(asio::buffer(answer), from));
  EXPECT_TRUE(r.ok()) << r.ec.message();
  // Cut to the bytes received, so that the unused rest of the 1500 is not parsed as part of the
  // answer.
  answer.resize(r.n);
  // The sender must be the DNS server itself, not the Shadowsocks server that relayed the packet.
  EXPECT_EQ(from.to_string(), dns_addr.to_string());
  return t::dns_answer_has(answer, 10, 1, 2, 3);
}

TEST_F(ShadowsocksPeerTest, EveryCipherCarriesCurlToNginxAndDnsToDnsmasq) {
  auto dns = t::Dnsmasq::start();
  // rc4-md5 is the one cipher here without AEAD, so it covers the unchunked branch of the stream.
  for (const char* cipher : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
                             "rc4-md5"}) {
    SCOPED_TRACE(cipher);
    auto server = SsServer::start(cipher);
    ASSERT_TRUE(server) << "ss-server did not start";
    auto handler = ShadowsocksHandler::create(options_for(cipher, server->port));
    serve_through(handler);
    EXPECT_EQ(curl(), "hello from nginx\n");
    if (dns) {
      EXPECT_TRUE(dns_through(handler, dns->port));
    }
  }
  // Reported after the loop, so the TCP checks have run for every cipher even without dnsmasq.
  if (!dns) GTEST_SKIP() << "dnsmasq is not installed: UDP not checked";
}

TEST_F(ShadowsocksPeerTest, SimpleObfsHttpAndTlsInFrontOfTheServer) {
  auto obfs = t::find_program("obfs-server");
  if (!obfs) GTEST_SKIP() << "obfs-server (simple-obfs) is not installed";
  auto server = SsServer::start("chacha20-ietf-poly1305");
  ASSERT_TRUE(server);
  const std::pair<std::string, transport::Transport> modes[] = {
      {"http", transport::SimpleObfsHttpOptions{"www.example.org", 80}},
      {"tls", transport::SimpleObfsTlsOptions{"www.example.org", 443}},
  };
  for (const auto& [mode, plugin] : modes) {
    SCOPED_TRACE(mode);
    const auto port = t::free_port();
    // obfs-server listens on its own port, strips the disguise and forwards to the one ss-server
    // that both modes share. The handler is therefore given this port, not the server's.
    t::ChildProcess front({*obfs, "-s", "127.0.0.1", "-p", std::to_string(port), "--obfs", mode, "-r",
                           "127.0.0.1:" + std::to_string(server->port)});
    ASSERT_TRUE(t::wait_for_tcp(port));
    auto opts = options_for("chacha20-ietf-poly1305", port);
    opts.plugin = plugin;
    serve_through(ShadowsocksHandler::create(opts));
    EXPECT_EQ(curl(), "hello from nginx\n");
  }
}

// The v2ray-plugin transport (WebSocket, plain and over TLS) into Debian's
// v2ray, which forwards each connection to ss-server. (Debian's own
// ss-v2ray-plugin server reads every connection as multiplexed, which the
// plugin's options here never ask for.)
TEST_F(ShadowsocksPeerTest, V2rayPluginPlainAndTlsInFrontOfTheServer) {
  if (!t::find_program("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  auto server = SsServer::start("aes-256-gcm");
  ASSERT_TRUE(server);
  const auto forward = fmt::format(R"({{"address": "127.0.0.1", "port": {}, "network": "tcp"}})", server->port);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    // These settings are not run through fmt here, so {cert} and {key} reach start() as they
    // stand. The path "/ss" has to match v.path below.
    auto front = t::V2rayServer::start(
        "dokodemo-door", forward,
        tls ? R"({"network": "ws", "wsSettings": {"path": "/ss"}, "security": "tls",
                  "tlsSettings": {"certificates": [{"certificateFile": "{cert}", "keyFile": "{key}"}]}})"
            : R"({"network": "ws", "wsSettings": {"path": "/ss"}})");
    ASSERT_TRUE(front);
    transport::V2rayPluginOptions v;
    v.host = "v2ray.skarn.test";
    v.port = front->port;
    v.path = "/ss";
    v.headers = {{"Host", "v2ray.skarn.test"}};
    if (tls) {
      // WebSocket's upgrade request is HTTP/1.1, hence the only protocol offered in the TLS
      // handshake.
      v.tls = t::tls_accepting_any("v2ray.skarn.test", {"http/1.1"});
    }
    auto opts = options_for("aes-256-gcm", front->port);
    opts.plugin = v;
    serve_through(ShadowsocksHandler::create(opts));
    EXPECT_EQ(curl(), "hello from nginx\n");
  }
}

// The 2022 ciphers have no outside peer: our outbound to our listener.
class Shadowsocks2022LoopbackTest : public ShadowsocksPeerTest {
 protected:
  // Asks for nginx alone, since the Shadowsocks server of these tests runs inside the test
  // process.
  void SetUp() override {
    if (!*nginx_) GTEST_SKIP() << "nginx is not installed";
  }
};

// A repeatable key in the base64 form the 2022 ciphers take as password: key_of(16, 1) encodes
// sixteen bytes of value 1. Different fills stand for different parties.
std::string key_of(std::size_t size, std::uint8_t fill) { return encoding::encode_base64(Bytes(size, fill)); }

TEST_F(Shadowsocks2022LoopbackTest, OutboundToOurListenerWithIdentityHeaders) {
  auto dns = t::Dnsmasq::start();
  for (const char* cipher : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
                             "2022-blake3-chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(cipher);
    const std::size_t size = cipher_spec(cipher)->key_size;
    // Identity headers exist only for the AES variants, so the chacha20 round uses a single shared
    // key.
    const bool users = std::string_view(cipher).find("aes") != std::string_view::npos;
    shadowsocks::testing::SsListener listener;
    if (users) {
      // One user is valid, one is not (skipped with a warning).
      ASSERT_TRUE(listener.start(cipher, key_of(size, 1),
                                 {{"alice", key_of(size, 2)}, {"broken", "not base64"}}));
    } else {
      ASSERT_TRUE(listener.start(cipher, key_of(size, 2)));
    }
    // With users the password is the listener's key, a colon, then the user's key. The first
    // becomes the identity key and the last seals the traffic.
    const auto alice = users ? key_of(size, 1) + ":" + key_of(size, 2) : key_of(size, 2);
    auto handler = ShadowsocksHandler::create(options_for(cipher, listener.port, alice));
    serve_through(handler);
    EXPECT_EQ(curl(), "hello from nginx\n");
    const auto sessions = listener.sink->sessions();
    ASSERT_FALSE(sessions.empty());
    EXPECT_EQ(sessions.back().kind, session::Type::Shadowsocks);
    if (dns) {
      EXPECT_TRUE(dns_through(handler, dns->port));
    }
    if (!users) continue;

    // Bob has the right listener key but is not in the user table yet, so his identity is not
    // found and curl gets nothing.
    const auto bob = key_of(size, 1) + ":" + key_of(size, 3);
    serve_through(ShadowsocksHandler::create(options_for(cipher, listener.port, bob)));
    EXPECT_EQ(curl(), "");
    // Bob replaces alice: new connections use the new table.
    listener.inbound->set_users({{"bob", key_of(size, 3)}});
    std::string through;
    // Tries repeatedly, since the listener runs on its own thread and the change may not be in
    // force at once; it stops at the first page received.
    for (int i = 0; i < 100 && through.empty(); ++i) through = curl();
    EXPECT_EQ(through, "hello from nginx\n");
    // Alice's unchanged handler must now fail, which shows that the table was replaced and not
    // added to.
    serve_through(handler);
    EXPECT_EQ(curl(), "");
  }
  if (!dns) GTEST_SKIP() << "dnsmasq is not installed: UDP not checked";
}

}  // namespace
}  // namespace skarn::proxy::shadowsocks
