/*
 * Exercises the TLS layer as an outbound uses it, against openssl s_server children on loopback. A
 * test builds options, dials the server over plain TCP and passes the stream through the transport
 * dispatcher, then looks at the negotiated protocol, the resumption flag or the echoed lines.
 * Because a server handles one client at a time, a test must drop its open stream before it
 * connects to the same server again. The last test needs no server and checks that a bad name is
 * refused before any handshake.
 */
#include "skarn-lib/proxy/transport/tls.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/common/tls/material.h"
#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/proxy/loopback_pair.h"
#include "skarn-lib/proxy/socket_stream.h"
#include "skarn-lib/proxy/testing/plain_dial_connector.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/transport/transport.h"

namespace skarn::proxy::transport {
namespace {

namespace t = proxy::testing;

// Every call builds a new client_config. The resumption test depends on this: connections made
// with one options object can resume, while a second call with equal arguments starts afresh.
TlsOptions tls_options(std::string server_name, bool skip_verification,
                       const std::optional<std::string>& ca_pem = std::nullopt) {
  auto material = tls::load_tls_material("test", skip_verification, std::nullopt, std::nullopt, ca_pem);
  TlsOptions o;
  o.server_name = std::move(server_name);
  o.client_config = *tls::load_client_certificate(tls::load_ca_roots(material), std::nullopt, std::nullopt);
  return o;
}

// openssl s_server on a free port with a certificate for `name`; serves
// one client at a time and reverses each line it gets.
struct OpensslServer {
  // Destroyed after `process`, as members go in reverse order, so the certificate files are not
  // given up before the child object.
  t::TempDir dir;
  std::uint16_t port = 0;
  t::ChildProcess process;

  // No protocol flag is passed, so client and server settle the TLS version themselves unless
  // `extra` says otherwise.
  static std::optional<OpensslServer> start(const tls::testing::TestCert& cert, std::vector<std::string> extra = {}) {
    auto openssl = t::find_program("openssl");
    if (!openssl) return std::nullopt;
    OpensslServer s;
    s.dir.write("cert.pem", cert.cert_pem);
    s.dir.write("key.pem", cert.key_pem);
    s.port = t::free_port();
    std::vector<std::string> argv{*openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(s.port),
                                  "-cert", (s.dir.path() / "cert.pem").string(),
                                  "-key", (s.dir.path() / "key.pem").string(), "-rev", "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    s.process = t::ChildProcess(argv);
    if (!t::wait_for_tcp(s.port)) return std::nullopt;
    return s;
  }
};

ProxyStreamPtr dial(boost::asio::io_context& ioc, std::uint16_t port) {
  return std::move(runtime::sync_wait(
                       ioc, t::PlainDialConnector::shared()->connect_stream(nullptr, "127.0.0.1", port, std::nullopt)))
      .value();
}

// Puts the options in a Transport so that the call goes through proxy_stream and its choice of
// layer. `slot` is passed by reference into a coroutine and stays valid because sync_wait returns
// only when that has finished.
Result<ProxyStreamPtr> handshake(boost::asio::io_context& ioc, std::uint16_t port, const TlsOptions& options) {
  Transport slot = options;
  return runtime::sync_wait(ioc, proxy_stream(slot, dial(ioc, port)));
}

// Sends `text` over the stream and reads as much back.
std::string round_trip(boost::asio::io_context& ioc, ProxyStream& stream, const std::string& text) {
  // Errors come back as text because gtest's ASSERT macros cannot be used in a function that
  // returns a value. The brackets keep them apart from a real reply.
  if (!runtime::sync_wait(ioc, write_all(stream, asio::buffer(text))).ok()) return "(write failed)";
  std::string back(text.size(), '\0');
  if (!runtime::sync_wait(ioc, read_exact(stream, asio::buffer(back))).ok()) return "(read failed)";
  return back;
}

// Both attempts use the same server and name and differ only in the skip flag, so the refusal is
// down to verification of a certificate no known CA has signed.
TEST(TlsLayer, SkipVerifyTalksToASelfSignedServerAndVerificationRefusesIt) {
  const auto cert = tls::testing::make_cert("proxy.skarn.test", nullptr, -60, 3600, false);
  auto server = OpensslServer::start(cert);
  if (!server) GTEST_SKIP() << "openssl is not installed";
  boost::asio::io_context ioc;

  // No ALPN offered, none expected: the handshake is accepted as it comes.
  auto stream = handshake(ioc, server->port, tls_options("proxy.skarn.test", true));
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  EXPECT_EQ(negotiated_alpn(**stream), std::nullopt);
  EXPECT_EQ(round_trip(ioc, **stream, "hello tls\n"), "slt olleh\n");
  stream = Result<ProxyStreamPtr>(ProxyStreamPtr{});  // s_server serves one client at a time

  auto refused = handshake(ioc, server->port, tls_options("proxy.skarn.test", false));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().display().starts_with("TLS handshake failed: ")) << refused.error().display();
}

// Sends 64 * 1024 = 65536 bytes a round, at least four full records of 16384. The second round
// runs on the same session, so the record state must carry over between transfers.
TEST(TlsLayer, LargeWritesAndReadsCrossManyRecordsIntactAndLaterConnectionsResume) {
  const auto cert = tls::testing::make_cert("proxy.skarn.test", nullptr, -60, 3600, false);
  auto server = OpensslServer::start(cert);
  if (!server) GTEST_SKIP() << "openssl is not installed";
  boost::asio::io_context ioc;
  const auto options = tls_options("proxy.skarn.test", true);
  auto stream = handshake(ioc, server->port, options);
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  EXPECT_FALSE(session_resumed(**stream));
  // 64 lines of 1 KiB: more than one write's worth of records each way.
  for (int round = 0; round < 2; ++round) {
    std::string sent, expected;
    for (int i = 0; i < 64; ++i) {
      // 1023 characters and the newline make 1024 bytes. The letter changes with the line and the
      // round, so a reply from the wrong place does not match.
      std::string line(1023, static_cast<char>('a' + (i + round) % 26));
      line[0] = static_cast<char>('0' + i % 10);
      sent += line + "\n";
      expected += std::string(line.rbegin(), line.rend()) + "\n";
    }
    EXPECT_EQ(round_trip(ioc, **stream, sent), expected);
  }
  stream = Result<ProxyStreamPtr>(ProxyStreamPtr{});  // s_server serves one client at a time

  // The server's session ticket came with the replies: the next connection
  // of the same configuration resumes.
  auto again = handshake(ioc, server->port, options);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_TRUE(session_resumed(**again));
  EXPECT_EQ(round_trip(ioc, **again, "again\n"), "niaga\n");
  again = Result<ProxyStreamPtr>(ProxyStreamPtr{});
  // Another configuration, same server name: nothing to resume.
  auto fresh = handshake(ioc, server->port, tls_options("proxy.skarn.test", true));
  ASSERT_TRUE(fresh.ok()) << fresh.error().display();
  EXPECT_FALSE(session_resumed(**fresh));
}

TEST(TlsLayer, IpLiteralNameIsCheckedAgainstTheCertificatesAddress) {
  const auto ca = tls::testing::make_cert("Skarn Test CA", nullptr, -60, 3600, true);
  const auto leaf = tls::testing::make_cert("127.0.0.1", &ca, -60, 3600, false);
  auto server = OpensslServer::start(leaf);
  if (!server) GTEST_SKIP() << "openssl is not installed";
  boost::asio::io_context ioc;

  auto verified = handshake(ioc, server->port, tls_options("127.0.0.1", false, ca.cert_pem));
  ASSERT_TRUE(verified.ok()) << verified.error().display();
  verified = Result<ProxyStreamPtr>(ProxyStreamPtr{});

  auto other_ip = handshake(ioc, server->port, tls_options("127.0.0.2", false, ca.cert_pem));
  ASSERT_FALSE(other_ip.ok());
  EXPECT_TRUE(other_ip.error().display().starts_with("TLS handshake failed: ")) << other_ip.error().display();
}

// Offering a list and demanding a protocol are separate settings: with no `expected_alpn` whatever
// the server picks is accepted, and with one set anything else fails, including no selection.
TEST(TlsLayer, ExpectedAlpnMustBeWhatTheServerSelected) {
  const auto cert = tls::testing::make_cert("proxy.skarn.test", nullptr, -60, 3600, false);
  auto http11 = OpensslServer::start(cert, {"-alpn", "http/1.1"});
  auto no_alpn = OpensslServer::start(cert);
  if (!http11 || !no_alpn) GTEST_SKIP() << "openssl is not installed";
  boost::asio::io_context ioc;

  auto options = tls_options("proxy.skarn.test", true);
  options.alpn = {"h2", "http/1.1"};
  // The client offers h2 first, but the server knows http/1.1 alone, so that is the common choice.
  auto offered = handshake(ioc, http11->port, options);
  ASSERT_TRUE(offered.ok()) << offered.error().display();
  EXPECT_EQ(negotiated_alpn(**offered), "http/1.1");
  offered = Result<ProxyStreamPtr>(ProxyStreamPtr{});

  options.expected_alpn = "h2";
  auto mismatch = handshake(ioc, http11->port, options);
  ASSERT_FALSE(mismatch.ok());
  // The error lists the selected protocol as byte values: 104, 116, 116, 112 is "http", 47 is "/",
  // and 49, 46, 49 is "1.1".
  EXPECT_EQ(mismatch.error().display(),
            "unexpected alpn protocol: Some([104, 116, 116, 112, 47, 49, 46, 49]), expected: \"h2\"");

  // This server was started without `-alpn` and selects nothing, which the error must show as None
  // and not as an empty list.
  auto none = handshake(ioc, no_alpn->port, options);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "unexpected alpn protocol: None, expected: \"h2\"");
}

// The refused names are an empty one, one with a space, one with an empty label, and one whose
// first label has 64 characters where DNS allows 63. Underscores and both address families pass.
TEST(TlsLayer, ServerNamesThatAreNeitherADnsNameNorAnAddressFailBeforeDialing) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {{"example.com", true}, {"127.0.0.1", true}, {"::1", true}, {"a_b.example", true},
               {"", false}, {"bad name", false}, {"a..b", false}, {std::string(64, 'a') + ".com", false}};
  for (const auto& c : cases) EXPECT_EQ(valid_server_name(c.name), c.valid) << c.name;

  boost::asio::io_context ioc;
  auto options = tls_options("bad name", true);
  // Nothing answers on the `server` end, so the expected error has to arise without a reply from a
  // peer.
  auto [client, server] = loopback_tcp_pair(ioc);
  ProxyStreamPtr stream = std::make_unique<SocketStream>(std::move(client));
  auto refused = runtime::sync_wait(ioc, tls_proxy_stream(options, std::move(stream)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "invalid TLS server name 'bad name'");
}

}  // namespace
}  // namespace skarn::proxy::transport
