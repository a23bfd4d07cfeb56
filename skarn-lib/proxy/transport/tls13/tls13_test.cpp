/*
 * Drives the TLS 1.3 client against real openssl and nginx processes on loopback, and in the last
 * test drives the engine alone with no connection. A network case makes a certificate, starts a
 * server child on a free port, dials it over plain TCP and runs the handshake on that stream.
 * Successful sessions then push data through and compare what comes back, while refused ones are
 * judged by the text of the error. One io_context per test or loop round carries the asynchronous
 * calls, each run to its end before the next starts. The network cases skip themselves when the
 * server program cannot be started.
 */
#include "skarn-lib/proxy/transport/tls13/tls13_stream.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/material.h"
#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/common/tls/verifier.h"
#include "skarn-lib/proxy/testing/plain_dial_connector.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::proxy::transport::tls13 {
namespace {

namespace t = proxy::testing;
using tls::testing::KeyKind;

// Without `ca_pem` no test CA is handed to the loader, which is how a test gets a verifier that
// does not know the issuer. `skip` asks for a verifier that accepts the certificate unchecked.
std::shared_ptr<const tls::DefaultTlsVerifier> verifier_for(const std::optional<std::string>& ca_pem,
                                                            bool skip = false) {
  return tls::load_ca_roots(tls::load_tls_material("test", skip, std::nullopt, std::nullopt, ca_pem));
}

// openssl s_server speaking only TLS 1.3 on a free port, reversing each line.
struct Tls13Server {
  // Declared before `process`, so it is destroyed after it: the directory object with the
  // certificate and key outlives the child object that uses them.
  t::TempDir dir;
  std::uint16_t port = 0;
  t::ChildProcess process;

  // Returns nullopt when openssl is not found or the port does not come up, so a returned server
  // can be dialed at once.
  static std::optional<Tls13Server> start(const tls::testing::TestCert& cert, std::vector<std::string> extra = {}) {
    auto openssl = t::find_program("openssl");
    if (!openssl) return std::nullopt;
    Tls13Server s;
    s.dir.write("cert.pem", cert.cert_pem);
    s.dir.write("key.pem", cert.key_pem);
    s.port = t::free_port();
    // A protocol flag among `extra` replaces the TLS 1.3 one.
    const bool own_protocol = std::find(extra.begin(), extra.end(), "-tls1_2") != extra.end();
    // With a protocol flag in `extra` this position takes a second `-quiet`, which changes
    // nothing, so `-tls1_2` is the one version flag on the command line.
    std::vector<std::string> argv{*openssl, "s_server", own_protocol ? "-quiet" : "-tls1_3", "-accept", "127.0.0.1:" + std::to_string(s.port),
                                  "-cert", (s.dir.path() / "cert.pem").string(), "-key",
                                  (s.dir.path() / "key.pem").string(), "-rev", "-quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    s.process = t::ChildProcess(argv);
    if (!t::wait_for_tcp(s.port)) return std::nullopt;
    return s;
  }
};

// Takes the value out of the dial result without testing it, so the port must already be
// accepting. Callers get that from wait_for_tcp.
ProxyStreamPtr dial_loopback(boost::asio::io_context& ioc, std::uint16_t port) {
  return std::move(runtime::sync_wait(
                       ioc, t::PlainDialConnector::shared()->connect_stream(nullptr, "127.0.0.1", port, std::nullopt)))
      .value();
}

// The dial is an argument, so its own sync_wait on `ioc` has finished before the outer one starts;
// the two never nest. The config is taken by value, which lets a test reuse and alter its own copy
// between connections.
Result<std::unique_ptr<Tls13Stream>> connect_to(boost::asio::io_context& ioc, std::uint16_t port, ClientConfig config,
                                                bool record_bounded = false) {
  return runtime::sync_wait(ioc, Tls13Stream::connect(std::move(config), dial_loopback(ioc, port), record_bounded));
}

// `line` must end in a newline, because the server answers line by line and keeps the newline
// last: "abc\n" comes back as "cba\n". The reply has the length of the request, so read_exact
// knows when to stop. Failures are returned as text, which makes them show up in the caller's
// comparison.
std::string reversed_line(boost::asio::io_context& ioc, ProxyStream& stream, const std::string& line) {
  if (!runtime::sync_wait(ioc, write_all(stream, asio::buffer(line))).ok()) return "write failed";
  std::string back(line.size(), '\0');
  auto r = runtime::sync_wait(ioc, read_exact(stream, asio::buffer(back)));
  if (!r.ok()) return "read failed: " + r.ec.message();
  return back;
}

// Pairs each key kind with a different suite, so three handshakes cover three signature kinds and
// three suites without trying all nine combinations. The server is limited to the suite of the
// round, so the id the engine reports can be compared with a fixed value.
TEST(Tls13Client, VerifiesEachKeyKindAndSpeaksEachSuite) {
  const auto ca = tls::testing::make_cert("Skarn Test CA", nullptr, -60, 3600, true);
  struct Case {
    KeyKind kind;
    const char* suite;
    uint16_t suite_id;
  } cases[] = {{KeyKind::Rsa2048, "TLS_AES_128_GCM_SHA256", 0x1301},
               {KeyKind::P256, "TLS_AES_256_GCM_SHA384", 0x1302},
               {KeyKind::Ed25519, "TLS_CHACHA20_POLY1305_SHA256", 0x1303}};
  for (const auto& c : cases) {
    const auto leaf = tls::testing::make_cert("tls13.skarn.test", &ca, -60, 3600, false, c.kind);
    auto server = Tls13Server::start(leaf, {"-ciphersuites", c.suite});
    if (!server) GTEST_SKIP() << "openssl is not installed";
    boost::asio::io_context ioc;
    auto stream = connect_to(ioc, server->port, {.server_name = "tls13.skarn.test", .verifier = verifier_for(ca.cert_pem)});
    ASSERT_TRUE(stream.ok()) << c.suite << ": " << stream.error().display();
    EXPECT_EQ((*stream)->engine().cipher_suite(), c.suite_id);
    // The server took the key share of the first hello, so no second hello was needed. The retry
    // test below expects the opposite.
    EXPECT_FALSE((*stream)->engine().retried());
    EXPECT_EQ(reversed_line(ioc, **stream, "hello tls13\n"), "31slt olleh\n") << c.suite;
  }
}

// Changes one thing at a time against the same server, so each failure has a single cause. A
// failed connect drops its TCP stream, which frees the server for the next attempt.
TEST(Tls13Client, RefusesAWrongNameAnUnknownIssuerAndAServerWithoutTls13) {
  const auto ca = tls::testing::make_cert("Skarn Test CA", nullptr, -60, 3600, true);
  const auto leaf = tls::testing::make_cert("tls13.skarn.test", &ca, -60, 3600, false);
  auto server = Tls13Server::start(leaf);
  if (!server) GTEST_SKIP() << "openssl is not installed";
  boost::asio::io_context ioc;

  // The issuer is known here and only the name differs from the certificate.
  auto wrong_name = connect_to(ioc, server->port, {.server_name = "other.skarn.test", .verifier = verifier_for(ca.cert_pem)});
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_TRUE(wrong_name.error().display().starts_with("TLS handshake failed: invalid peer certificate: "))
      << wrong_name.error().display();

  // The name is right here, but the verifier was not given the CA that signed the certificate.
  auto unknown_ca = connect_to(ioc, server->port, {.server_name = "tls13.skarn.test", .verifier = verifier_for(std::nullopt)});
  ASSERT_FALSE(unknown_ca.ok());
  EXPECT_TRUE(unknown_ca.error().display().starts_with("TLS handshake failed: invalid peer certificate: "))
      << unknown_ca.error().display();

  // Skipping verification accepts the certificate but not a forged handshake.
  auto skipped = connect_to(ioc, server->port,
                            {.server_name = "other.skarn.test", .verifier = verifier_for(std::nullopt, true)});
  ASSERT_TRUE(skipped.ok()) << skipped.error().display();
  // Assigning a result that holds a null pointer destroys the open session before the test goes on
  // to the second server.
  skipped = Result<std::unique_ptr<Tls13Stream>>(std::unique_ptr<Tls13Stream>{});

  auto openssl = t::find_program("openssl");
  t::TempDir dir;
  dir.write("cert.pem", leaf.cert_pem);
  dir.write("key.pem", leaf.key_pem);
  const auto port = t::free_port();
  t::ChildProcess old({*openssl, "s_server", "-tls1_2", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                       (dir.path() / "cert.pem").string(), "-key", (dir.path() / "key.pem").string(), "-quiet"});
  ASSERT_TRUE(t::wait_for_tcp(port));
  auto refused = connect_to(ioc, port, {.server_name = "tls13.skarn.test", .verifier = verifier_for(ca.cert_pem)});
  ASSERT_FALSE(refused.ok());
  // A TLS 1.2-only server refuses the hello outright.
  EXPECT_TRUE(refused.error().display().starts_with("TLS handshake failed: ")) << refused.error().display();
}

// Two servers run side by side, one that selects a protocol and one that accepts a single group,
// and the same config serves both with its ALPN list emptied in between.
TEST(Tls13Client, NegotiatesAlpnAndAnswersAHelloRetryRequest) {
  const auto ca = tls::testing::make_cert("Skarn Test CA", nullptr, -60, 3600, true);
  const auto leaf = tls::testing::make_cert("tls13.skarn.test", &ca, -60, 3600, false);
  auto alpn = Tls13Server::start(leaf, {"-alpn", "h2,http/1.1"});
  auto p256_only = Tls13Server::start(leaf, {"-groups", "P-256"});
  if (!alpn || !p256_only) GTEST_SKIP() << "openssl is not installed";
  boost::asio::io_context ioc;

  ClientConfig config{.server_name = "tls13.skarn.test", .alpn = {"http/1.1"}, .verifier = verifier_for(ca.cert_pem)};
  auto chosen = connect_to(ioc, alpn->port, config);
  ASSERT_TRUE(chosen.ok()) << chosen.error().display();
  EXPECT_EQ((*chosen)->alpn(), "http/1.1");
  EXPECT_EQ(reversed_line(ioc, **chosen, "abc\n"), "cba\n");

  // X25519 goes first; the server asks again for P-256.
  config.alpn.clear();
  // The last argument turns on record-bounded reads, so this handshake, with its extra round trip,
  // also covers reading `raw` no further than the current record.
  auto retried = connect_to(ioc, p256_only->port, config, true);
  ASSERT_TRUE(retried.ok()) << retried.error().display();
  EXPECT_TRUE((*retried)->engine().retried());
  EXPECT_EQ((*retried)->alpn(), std::nullopt);
  EXPECT_EQ(reversed_line(ioc, **retried, "retry\n"), "yrter\n");
}

// Covers a reply far larger than one record, and the end of the stream. The file is written under
// the served root after nginx has started, which works because it is opened when the request comes
// in.
TEST(Tls13Client, FetchesALargeBodyFromNginxAndReadsTheCloseAtTheEnd) {
  const auto ca = tls::testing::make_cert("Skarn Test CA", nullptr, -60, 3600, true);
  const auto leaf = tls::testing::make_cert("tls13.skarn.test", &ca, -60, 3600, false, KeyKind::Rsa2048);
  t::TempDir pem;
  pem.write("cert.pem", leaf.cert_pem);
  pem.write("key.pem", leaf.key_pem);
  const auto tls_port = t::free_port();
  auto nginx = t::Nginx::start(" server { listen 127.0.0.1:" + std::to_string(tls_port) +
                               " ssl; ssl_protocols TLSv1.3; ssl_certificate " + (pem.path() / "cert.pem").string() +
                               "; ssl_certificate_key " + (pem.path() / "key.pem").string() + "; root {dir}/www; }\n");
  if (!nginx) GTEST_SKIP() << "nginx is not installed";
  ASSERT_TRUE(t::wait_for_tcp(tls_port));
  std::string body(3 * 1024 * 1024 + 17, '\0');
  // The i / 977 term moves the 26-letter cycle on by one every 977 bytes. At i = 977 the sum is
  // 6839 + 1 = 6840, and 6840 % 26 = 2 gives 'c' where the plain cycle would give 'b'. Lost,
  // repeated or swapped blocks are therefore likelier to show.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = char('a' + (i * 7 + i / 977) % 26);
  nginx->dir.write("www/big.bin", body);

  boost::asio::io_context ioc;
  auto stream = connect_to(ioc, tls_port, {.server_name = "tls13.skarn.test", .alpn = {"http/1.1"},
                                           .verifier = verifier_for(ca.cert_pem)});
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  const std::string request = "GET /big.bin HTTP/1.1\r\nHost: tls13.skarn.test\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(runtime::sync_wait(ioc, write_all(**stream, asio::buffer(request))).ok());
  std::string got;
  // Smaller than the 16384 bytes a TLS record may carry, so a full record takes more than one read
  // and the rest has to be kept between calls.
  std::vector<char> chunk(10000);
  while (true) {
    auto r = runtime::sync_wait(ioc, (*stream)->read_some(asio::buffer(chunk)));
    // Appended before the error is looked at, so bytes delivered together with an error still
    // count.
    got.append(chunk.data(), r.n);
    if (r.ec) {
      EXPECT_EQ(r.ec, asio::error::eof) << r.ec.message();
      break;
    }
  }
  const auto head_end = got.find("\r\n\r\n");
  // Must stop the test here: npos + 4 would wrap round to 3 and the comparison below would run on
  // the wrong part.
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, 100);
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two bodies of 3 MiB.
  EXPECT_TRUE(got.substr(head_end + 4) == body) << "body of " << got.size() - head_end - 4 << " bytes differs";
}

// The same server is tried with the flag off and then on, so the refusal comes from the client's
// setting and not from the server.
TEST(Tls13Client, SpeaksTls12WithEcdheAndAesGcmOnlyWhenAllowed) {
  const auto ca = tls::testing::make_cert("Skarn Test CA", nullptr, -60, 3600, true);
  for (const auto kind : {KeyKind::Rsa2048, KeyKind::P256}) {
    const auto leaf = tls::testing::make_cert("tls12.skarn.test", &ca, -60, 3600, false, kind);
    auto server = Tls13Server::start(leaf, {"-tls1_2"});
    if (!server) GTEST_SKIP() << "openssl is not installed";
    boost::asio::io_context ioc;
    ClientConfig config{.server_name = "tls12.skarn.test", .verifier = verifier_for(ca.cert_pem)};
    auto refused = connect_to(ioc, server->port, config);
    ASSERT_FALSE(refused.ok());
    config.allow_tls12 = true;
    auto stream = connect_to(ioc, server->port, config);
    ASSERT_TRUE(stream.ok()) << stream.error().display();
    EXPECT_EQ(reversed_line(ioc, **stream, "twelve\n"), "evlewt\n");
    // 40000 bytes do not fit two records of 16384, so the line needs at least three. Comparing
    // sizes is enough to tell a full reply from the short failure texts of reversed_line.
    std::string big(40000, 'x');
    big.back() = '\n';
    EXPECT_EQ(reversed_line(ioc, **stream, big).size(), big.size());
    // The session has to end before the next connect, because s_server handles one client at a
    // time.
    stream = Result<std::unique_ptr<Tls13Stream>>(std::unique_ptr<Tls13Stream>{});

    // `allow_tls12` is still set, so this shows that the name is checked in a TLS 1.2 handshake
    // too.
    config.server_name = "other.skarn.test";
    auto wrong_name = connect_to(ioc, server->port, config);
    ASSERT_FALSE(wrong_name.ok());
    EXPECT_TRUE(wrong_name.error().display().starts_with("TLS handshake failed: invalid peer certificate: "));
  }
}

// A session-id hook sees the encoded hello with a zero session id and the
// key share's private key, and what it writes is what goes out.
TEST(Tls13Client, SessionIdHookChoosesTheIdOverTheEncodedHello) {
  // No server is involved: start() alone produces the first hello, and the test compares the bytes
  // the hook saw with the bytes queued for sending.
  ClientConfig config{.server_name = "hook.skarn.test", .verifier = verifier_for(std::nullopt)};
  std::vector<uint8_t> seen_message;
  std::size_t seen_offset = 0;
  config.session_id_hook = [&](ClientHelloView& view) -> Result<void> {
    // Copied before the loop below writes to the same bytes; otherwise the check for a zero id
    // would see the new one.
    seen_message.assign(view.message.begin(), view.message.end());
    seen_offset = view.session_id_offset;
    for (int i = 0; i < 32; ++i) view.message[view.session_id_offset + std::size_t(i)] = uint8_t(i);
    return ok();
  };
  ClientEngine engine(std::move(config));
  ASSERT_TRUE(engine.start().ok());
  ASSERT_EQ(seen_offset, 39u);  // header 4, version 2, random 32, length 1
  EXPECT_TRUE(std::all_of(seen_message.begin() + 39, seen_message.begin() + 71, [](uint8_t b) { return b == 0; }));
  const auto out = engine.output();
  // The output is one record: a 5-byte header and then the message, so offset k of the message is
  // at 5 + k here. Type 22 in the first byte marks a handshake record.
  ASSERT_EQ(out.size(), 5 + seen_message.size());
  EXPECT_EQ(out[0], 22);
  // The id starts at 5 + 39 = 44 in the output and holds 0 to 31, as the hook wrote it.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(out[5 + 39 + std::size_t(i)], i);
  EXPECT_TRUE(std::equal(out.begin() + 5, out.begin() + 5 + 39, seen_message.begin()));
  // The id covers message bytes 39 to 70. With the line above, this shows that the bytes on both
  // sides of it went out as the hook saw them.
  EXPECT_TRUE(std::equal(out.begin() + 5 + 71, out.end(), seen_message.begin() + 71));

  // The hook itself succeeds, so the error below can only come from the engine, which was given no
  // X25519 group to make a key share from.
  ClientEngine p256_first({.server_name = "hook.skarn.test", .verifier = verifier_for(std::nullopt),
                           .groups = {kGroupSecp256r1},
                           .session_id_hook = [](ClientHelloView&) -> Result<void> { return ok(); }});
  auto refused = p256_first.start();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "the session id needs an X25519 key share");
}

}  // namespace
}  // namespace skarn::proxy::transport::tls13
