/*
 * Checks the ShadowTLS client at two levels. The record test compares the running HMAC's tags with
 * ones computed in a single call over the same bytes. The connection tests start real programs on
 * loopback: a Shadowsocks client goes through a ShadowTLS test server to ss-server and nginx, and
 * the client also meets plain TLS servers that tag nothing. Those tests skip themselves when a
 * program they need is not found.
 */
#include "skarn-lib/proxy/transport/shadow_tls/shadow_tls.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/proxy/shadowsocks/shadowsocks_outbound.h"
#include "skarn-lib/proxy/testing/plain_dial_connector.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/transport/shadow_tls/testing/shadow_tls_server.h"
#include "skarn-lib/proxy/transport/transport.h"

namespace skarn::proxy::transport {
namespace {

namespace t = proxy::testing;
using ShadowBytes = std::vector<uint8_t>;

// Computes the full 20-byte HMAC-SHA1 through a separate OpenSSL call, so the expected tags do not
// depend on RunningHmac.
ShadowBytes one_shot_hmac(const std::string& key, const ShadowBytes& data) {
  ShadowBytes out(20);
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

TEST(ShadowTlsRecords, ChainedTagsAndTheHelloTag) {
  const std::string password = "p4ss";
  const ShadowBytes server_random(32, 0x5a);
  RunningHmac client(password);
  // The same seed as in a real connection: the server random, then the letter for the client's
  // direction.
  client.update(server_random);
  const uint8_t c = 'C';
  client.update({&c, 1});

  const ShadowBytes payload{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  const auto first = shadow_tls_record(client, payload);
  ASSERT_EQ(first.size(), 5u + 4 + 10);
  // The length counts tag and payload, 4 + 10 = 14, or 0x0e, and leaves out the 5 header bytes.
  EXPECT_EQ(ShadowBytes(first.begin(), first.begin() + 5), (ShadowBytes{0x17, 0x03, 0x03, 0x00, 0x0e}));
  EXPECT_EQ(ShadowBytes(first.begin() + 9, first.end()), payload);
  const auto second = shadow_tls_record(client, payload);
  // Equal payloads must still get different tags, since the second one also covers the first
  // record.
  EXPECT_NE(ShadowBytes(first.begin() + 5, first.begin() + 9), ShadowBytes(second.begin() + 5, second.begin() + 9));

  // The same tags from a one-shot HMAC over everything fed so far.
  ShadowBytes fed = server_random;
  fed.push_back('C');
  fed.insert(fed.end(), payload.begin(), payload.end());
  const auto expected_first = one_shot_hmac(password, fed);
  EXPECT_EQ(ShadowBytes(first.begin() + 5, first.begin() + 9),
            ShadowBytes(expected_first.begin(), expected_first.begin() + 4));
  // The first record's tag lies between the two payloads in the chain; leaving it out would give
  // another second tag.
  fed.insert(fed.end(), first.begin() + 5, first.begin() + 9);
  fed.insert(fed.end(), payload.begin(), payload.end());
  const auto expected_second = one_shot_hmac(password, fed);
  EXPECT_EQ(ShadowBytes(second.begin() + 5, second.begin() + 9),
            ShadowBytes(expected_second.begin(), expected_second.begin() + 4));

  // A stand-alone buffer is enough, because the function only needs an offset. The session id
  // takes bytes 39 to 70: random up to 66, the tag from 67 to 70.
  ShadowBytes hello(120, 0x33);
  std::fill(hello.begin() + 39, hello.begin() + 71, 0);
  write_shadow_tls_session_id(hello, 39, password);
  ShadowBytes zeroed = hello;
  // The tag was computed with its own place zeroed, so the check has to clear those 4 bytes first.
  std::fill(zeroed.begin() + 67, zeroed.begin() + 71, 0);
  const auto hello_tag = one_shot_hmac(password, zeroed);
  EXPECT_EQ(ShadowBytes(hello.begin() + 67, hello.begin() + 71), ShadowBytes(hello_tag.begin(), hello_tag.begin() + 4));
  EXPECT_FALSE(std::all_of(hello.begin() + 39, hello.begin() + 67, [](uint8_t b) { return b == 0; }));
}

// openssl s_server with TLS 1.3 (or only TLS 1.2) as the handshake server.
struct HandshakeServer {
  // Members are destroyed in reverse order, so the process object goes before the directory that
  // holds its certificate and key.
  t::TempDir dir;
  std::uint16_t port = 0;
  t::ChildProcess process;
  static std::optional<HandshakeServer> start(std::vector<std::string> extra) {
    auto openssl = t::find_program("openssl");
    if (!openssl) return std::nullopt;
    // The client checks certificates with the system verifier, so the leaf has to come from a CA
    // that the system trusts in the tests, and its name has to equal the host option.
    const auto leaf = tls::testing::make_cert("shadow.skarn.test", &t::system_trusted_test_ca(), -60, 3600, false);
    std::optional<HandshakeServer> s(std::in_place);
    s->dir.write("cert.pem", leaf.cert_pem);
    s->dir.write("key.pem", leaf.key_pem);
    s->port = t::free_port();
    std::vector<std::string> argv{*openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(s->port), "-cert",
                                  (s->dir.path() / "cert.pem").string(), "-key", (s->dir.path() / "key.pem").string(),
                                  "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    s->process = t::ChildProcess(argv);
    // Waits until the port accepts connections, so that a test does not dial before the server
    // listens. A server that never comes up gives nullopt, just like a missing program.
    if (!t::wait_for_tcp(s->port)) return std::nullopt;
    return s;
  }
};

ProxyStreamPtr dial_to(boost::asio::io_context& ioc, std::uint16_t port) {
  return std::move(runtime::sync_wait(
                       ioc, t::PlainDialConnector::shared()->connect_stream(nullptr, "127.0.0.1", port, std::nullopt)))
      .value();
}

// The path is client, ShadowTLS server, ss-server, nginx, with openssl s_server used for the
// handshake only. Strict mode is on, so a connection succeeds only if the client recognised the
// server's tags.
TEST(ShadowTlsClient, ShadowsocksThroughTheServerToSsServer) {
  auto site = t::Nginx::start();
  if (!site) GTEST_SKIP() << "nginx is not installed";
  auto ss_program = t::find_program("ss-server");
  if (!ss_program) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  auto handshake = HandshakeServer::start({"-tls1_3", "-www"});
  if (!handshake) GTEST_SKIP() << "openssl is not installed";
  const auto ss_port = t::free_port();
  t::ChildProcess ss({*ss_program, "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "s3cret", "-m",
                      "chacha20-ietf-poly1305"});
  ASSERT_TRUE(t::wait_for_tcp(ss_port));
  auto server = testing::ShadowTlsServer::start(
      {.password = "shadow-pass", .handshake_port = handshake->port, .data_port = ss_port});
  ASSERT_TRUE(server);

  shadowsocks::HandlerOptions o;
  o.name = "ss-shadow";
  o.server = "127.0.0.1";
  o.port = server->port();
  o.password = "s3cret";
  o.cipher = "chacha20-ietf-poly1305";
  o.plugin = ShadowTlsOptions{.host = "shadow.skarn.test", .password = "shadow-pass", .strict = true};
  auto handler = shadowsocks::ShadowsocksHandler::create(o);
  boost::asio::io_context ioc;
  // Two connections from one handler: each needs its own handshake and its own chains, which is
  // why both counters must end at 2.
  for (int round = 0; round < 2; ++round) {
    session::Session s;
    s.destination = *session::SocksAddr::domain("localhost", site->port);
    auto stream = runtime::sync_wait(ioc, handler->connect_stream(s, nullptr));
    ASSERT_TRUE(stream.ok()) << stream.error().display();
    // HTTP/1.0 without keep-alive makes nginx close after the reply, and that ends the read loop
    // below.
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(runtime::sync_wait(ioc, write_all(**stream, asio::buffer(request))).ok());
    std::string reply;
    char buf[4096];
    while (true) {
      auto r = runtime::sync_wait(ioc, (*stream)->read_some(asio::buffer(buf)));
      reply.append(buf, r.n);
      if (!r.ok()) break;
    }
    EXPECT_TRUE(reply.ends_with("\r\n\r\nhello from nginx\n")) << reply;
  }
  EXPECT_EQ(server->tagged_hellos(), 2);
  EXPECT_EQ(server->data_sessions(), 2);
}

TEST(ShadowTlsClient, StrictModeSendsTheDecoyToAServerThatIsNotAuthenticated) {
  // The client dials these servers directly, with no ShadowTLS server between them, so no record
  // carries a tag.
  auto direct = HandshakeServer::start({"-tls1_3", "-www"});
  auto tls12 = HandshakeServer::start({"-tls1_2", "-www"});
  if (!direct || !tls12) GTEST_SKIP() << "openssl is not installed";
  boost::asio::io_context ioc;
  const Transport strict = ShadowTlsOptions{.host = "shadow.skarn.test", .password = "pw", .strict = true};

  // A TLS 1.3 server that tags nothing: the handshake holds, the decoy goes
  // through it, and the connect fails.
  auto refused = runtime::sync_wait(ioc, proxy_stream(strict, dial_to(ioc, direct->port)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "V3 strict enabled: traffic hijacked or TLS1.3 is not supported, fake request");

  // A TLS 1.2 camouflage server fails the same way.
  auto old = runtime::sync_wait(ioc, proxy_stream(strict, dial_to(ioc, tls12->port)));
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().display(), "V3 strict enabled: traffic hijacked or TLS1.3 is not supported, fake request");

  // Not strict: the untagged server is taken at its word, and its first
  // record fails the check.
  const Transport lax = ShadowTlsOptions{.host = "shadow.skarn.test", .password = "pw", .strict = false};
  auto taken = runtime::sync_wait(ioc, proxy_stream(lax, dial_to(ioc, direct->port)));
  // The connect succeeds because a ServerHello was seen; without strict mode the missing tags are
  // not looked at yet.
  ASSERT_TRUE(taken.ok()) << taken.error().display();
  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_TRUE(runtime::sync_wait(ioc, write_all(**taken, asio::buffer(get))).ok());
  char buf[256];
  auto r = runtime::sync_wait(ioc, (*taken)->read_some(asio::buffer(buf)));
  // An untagged application record fails verification and a closed connection gives a read error,
  // so the check holds whichever comes first.
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace skarn::proxy::transport
