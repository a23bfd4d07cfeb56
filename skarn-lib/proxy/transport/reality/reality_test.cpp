/*
 * Checks the REALITY client against a server side built directly on OpenSSL, so that key
 * derivation and sealing are confirmed by separate code. The session id and certificate tests work
 * on byte arrays; the others run real handshakes over loopback. There RealityServer either ends
 * the session itself or relays to Camouflage, while dial_port and round_trip drive the client's
 * coroutines to completion on the test's io_context. The server's counters add up over a test's
 * connections, so the expected values depend on which dials came before.
 */
#include "skarn-lib/proxy/transport/reality/reality_layer.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/material.h"
#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/common/tls/verifier.h"
#include "skarn-lib/proxy/testing/plain_dial_connector.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/transport/reality/testing/reality_server.h"
#include "skarn-lib/proxy/transport/transport.h"

namespace skarn::proxy::transport {
namespace {

namespace t = proxy::testing;
using testing::RealityServer;

// Pins the byte layout first, then the length limit on both sides of its edge: eight bytes seal,
// nine are refused with the exact text that callers see.
TEST(RealitySessionId, PlaintextLayoutAndShortIdLimit) {
  const uint8_t short_id[] = {0x12, 0x34};
  const auto plain = reality_session_id_plaintext(short_id, 0x65a1b2c3);
  // The time 0x65a1b2c3 lands in bytes 4 to 7, high byte first; the two short id bytes follow at 8
  // and 9, and six zeros fill up the rest.
  const std::array<uint8_t, 16> expected{0, 0, 0, 0, 0x65, 0xa1, 0xb2, 0xc3, 0x12, 0x34, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(plain, expected);
  const auto empty = reality_session_id_plaintext({}, 1);
  EXPECT_TRUE(std::all_of(empty.begin() + 8, empty.end(), [](uint8_t b) { return b == 0; }));

  // The session id occupies bytes 39 to 70, so 80 bytes are enough to hold it. The content need
  // not be a real hello here, since the offset and the random are passed beside it.
  std::vector<uint8_t> message(80, 0xab);
  std::array<uint8_t, 32> random{}, priv{}, pub{};
  priv[0] = 1;
  // 9 followed by zeros is the standard X25519 base point, a valid public key, so the eight-byte
  // call gets through the key agreement.
  pub[0] = 9;
  tls13::ClientHelloView view{message, 39, random, priv};
  const std::vector<uint8_t> eight(8, 1), nine(9, 1);
  EXPECT_TRUE(seal_reality_session_id(view, pub, eight, 1).ok());
  auto refused = seal_reality_session_id(view, pub, nine, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Reality short_id must be at most 8 bytes");
}

// The server's side of the key derivation, through the library's HKDF: the
// sealed id opens to the plaintext with the hello as additional data.
TEST(RealitySessionId, SealedIdOpensWithTheServersKey) {
  // Both key pairs are made here because the test plays both ends: the client's private key goes
  // into the view, and the server's private key later repeats the agreement from the other side.
  const auto server_private = RealityServer::generate_private_key();
  EVP_PKEY* server = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, server_private.data(), 32);
  std::array<uint8_t, 32> server_public{};
  std::size_t len = 32;
  EVP_PKEY_get_raw_public_key(server, server_public.data(), &len);
  const auto client_private = RealityServer::generate_private_key();
  EVP_PKEY* client = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, client_private.data(), 32);

  std::vector<uint8_t> message(120);
  // A varied pattern, wrapping at 256, makes a stray write visible in the comparisons at the end.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = uint8_t(i * 31);
  // The id must be zero before sealing because the hello in that state is the additional data. The
  // copy taken next keeps that state, as sealing overwrites these 32 bytes in place.
  std::fill(message.begin() + 39, message.begin() + 71, 0);
  const std::vector<uint8_t> zeroed = message;
  std::array<uint8_t, 32> random{};
  // Distinct bytes show which part of the random is used: the salt runs from 200 down to 181, the
  // nonce from 180 down to 169. Swapped or shifted ranges would give another key or a failed tag.
  for (std::size_t i = 0; i < 32; ++i) random[i] = uint8_t(200 - i);
  tls13::ClientHelloView view{message, 39, random, client_private};
  const uint8_t short_id[] = {0xde, 0xad, 0xbe, 0xef};
  auto key = seal_reality_session_id(view, server_public, short_id, 1700000000);
  ASSERT_TRUE(key.ok()) << key.error().display();

  // X25519 gives the same secret from the server's private key and the client's public key as from
  // the reverse pair, which is what lets the server find the key without its being sent.
  EVP_PKEY_CTX* dh = EVP_PKEY_CTX_new(server, nullptr);
  uint8_t shared[32];
  len = 32;
  EVP_PKEY_derive_init(dh);
  EVP_PKEY_derive_set_peer(dh, client);
  EVP_PKEY_derive(dh, shared, &len);
  EVP_PKEY_CTX_free(dh);
  std::array<uint8_t, 32> expected_key{};
  EVP_PKEY_CTX* hkdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t key_len = 32;
  EVP_PKEY_derive_init(hkdf);
  EVP_PKEY_CTX_set_hkdf_md(hkdf, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(hkdf, random.data(), 20);
  EVP_PKEY_CTX_set1_hkdf_key(hkdf, shared, 32);
  EVP_PKEY_CTX_add1_hkdf_info(hkdf, reinterpret_cast<const unsigned char*>("REALITY"), 7);
  EVP_PKEY_derive(hkdf, expected_key.data(), &key_len);
  EVP_PKEY_CTX_free(hkdf);
  EVP_PKEY_free(client);
  EVP_PKEY_free(server);
  EXPECT_EQ(*key, expected_key);

  uint8_t plain[16];
  int n = 0;
  EVP_CIPHER_CTX* aead = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(aead, EVP_aes_256_gcm(), nullptr, expected_key.data(), random.data() + 20);
  // The 32-byte session id is 16 bytes of ciphertext and then the 16-byte GCM tag, so the tag
  // starts at 39 + 16 = 55.
  EVP_CIPHER_CTX_ctrl(aead, EVP_CTRL_GCM_SET_TAG, 16, message.data() + 39 + 16);
  // A null output buffer marks this input as additional data. It has to be the zeroed copy: the
  // sealed message would differ in bytes 39 to 70 and the tag would not verify.
  EVP_DecryptUpdate(aead, nullptr, &n, zeroed.data(), int(zeroed.size()));
  EVP_DecryptUpdate(aead, plain, &n, message.data() + 39, 16);
  const bool opened = EVP_DecryptFinal_ex(aead, plain + n, &n) == 1;
  EVP_CIPHER_CTX_free(aead);
  ASSERT_TRUE(opened);
  // 1700000000 is 0x6553f100, hence 65 53 f1 00 after the four zero bytes; the four-byte short id
  // is then padded with four zeros.
  const uint8_t expected_plain[16] = {0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(plain, expected_plain, 16), 0);
  // Nothing outside the session id changed.
  EXPECT_TRUE(std::equal(message.begin(), message.begin() + 39, zeroed.begin()));
  EXPECT_TRUE(std::equal(message.begin() + 71, message.end(), zeroed.begin() + 71));
}

// Connects to a loopback port and returns the plain stream, on which the callers layer the
// handshake under test.
ProxyStreamPtr dial_port(boost::asio::io_context& ioc, std::uint16_t port) {
  return std::move(runtime::sync_wait(
                       ioc, t::PlainDialConnector::shared()->connect_stream(nullptr, "127.0.0.1", port, std::nullopt)))
      .value();
}

// Writes the line and reads back as many bytes, which suits both an echo and a reversal since
// neither changes the length. A failure comes back as text, so the caller's EXPECT_EQ prints what
// went wrong.
std::string round_trip(boost::asio::io_context& ioc, ProxyStream& stream, const std::string& line) {
  if (!runtime::sync_wait(ioc, write_all(stream, asio::buffer(line))).ok()) return "write failed";
  std::string back(line.size(), '\0');
  auto r = runtime::sync_wait(ioc, read_exact(stream, asio::buffer(back)));
  return r.ok() ? back : "read failed: " + r.ec.message();
}

// openssl s_server as the camouflage site: TLS 1.3, a certificate for
// camouflage.skarn.test from the test CA, reversing lines.
struct Camouflage {
  // Signing with the CA that this program's trust store holds lets the ordinary certificate check
  // succeed for the right name, so that a refusal in the test comes from the name alone.
  const tls::testing::TestCert& ca = t::system_trusted_test_ca();
  // Members are destroyed in reverse order, so the process goes before the directory that holds
  // its certificate and key.
  t::TempDir dir;
  std::uint16_t port = 0;
  t::ChildProcess process;
  bool start() {
    auto openssl = t::find_program("openssl");
    if (!openssl) return false;
    const auto leaf = tls::testing::make_cert("camouflage.skarn.test", &ca, -60, 3600, false);
    dir.write("cert.pem", leaf.cert_pem);
    dir.write("key.pem", leaf.key_pem);
    port = t::free_port();
    process = t::ChildProcess({*openssl, "s_server", "-tls1_3", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                               (dir.path() / "cert.pem").string(), "-key", (dir.path() / "key.pem").string(), "-rev",
                               "-quiet"});
    // Returning once the port answers keeps the first relayed connection from racing the start of
    // the child process.
    return t::wait_for_tcp(port);
  }
};

// Makes four connections in turn: two with a known short id, then two with an unknown one. The
// last two differ in the server name, which shows that falling back to ordinary verification still
// binds the certificate to the name asked for.
TEST(RealityClient, AuthenticatesToTheServerAndOthersReachTheCamouflageSite) {
  Camouflage site;
  if (!site.start()) GTEST_SKIP() << "openssl is not installed";
  auto server = RealityServer::start({.private_key = RealityServer::generate_private_key(),
                                      .short_ids = {{0x0a, 0x0b}},
                                      .fallback_port = site.port,
                                      .serve = testing::serve_echo});
  ASSERT_TRUE(server);
  boost::asio::io_context ioc;
  RealityOptions options;
  options.public_key = server->public_key();
  options.short_id = {0x0a, 0x0b};
  options.server_name = "camouflage.skarn.test";
  const Transport slot = options;

  // Through the transport slot, as an outbound applies it; the server's
  // proof certificate is accepted without any root.
  auto stream = runtime::sync_wait(ioc, proxy_stream(slot, dial_port(ioc, server->port())));
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  EXPECT_EQ(round_trip(ioc, **stream, "echo me\n"), "echo me\n");
  // The server counts a client before it answers the handshake, so the count is already up by the
  // time the client's handshake has completed.
  EXPECT_EQ(server->authenticated(), 1);

  // The splicable form speaks the same session.
  auto splicable = runtime::sync_wait(ioc, reality_connect_splicable(options, dial_port(ioc, server->port())));
  ASSERT_TRUE(splicable.ok()) << splicable.error().display();
  EXPECT_EQ(round_trip(ioc, *splicable->stream, "spliced later\n"), "spliced later\n");
  EXPECT_FALSE(splicable->read_switch->load());

  // An unknown short id is not authenticated: the server relays to the
  // camouflage site, whose certificate is then checked like any other
  // (the test CA is this program's trust store).
  auto stranger = options;
  stranger.short_id = {0x0c};
  stranger.server_name = "elsewhere.skarn.test";
  auto refused = runtime::sync_wait(ioc, reality_proxy_stream(stranger, dial_port(ioc, server->port())));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().display().starts_with("TLS handshake failed: invalid peer certificate: "))
      << refused.error().display();
  // With the name that the camouflage certificate carries, the same unknown short id gives a
  // working session, only with the camouflage site at its far end.
  stranger.server_name = "camouflage.skarn.test";
  auto plain_tls = runtime::sync_wait(ioc, reality_proxy_stream(stranger, dial_port(ioc, server->port())));
  ASSERT_TRUE(plain_tls.ok()) << plain_tls.error().display();
  // The reversed line proves which peer answered: RealityServer's serve_echo would have returned
  // it unchanged.
  EXPECT_EQ(round_trip(ioc, **plain_tls, "camouflage\n"), "egalfuomac\n");
  EXPECT_EQ(server->authenticated(), 2);
  // The refused handshake counts as relayed too, because the server counts on reaching the site,
  // before the client judges the certificate.
  EXPECT_EQ(server->relayed(), 2);
}

// The server writes 300 bytes through the session and then raw bytes on the
// socket; it reads raw bytes back and answers them raw.
void serve_splice_probe(ssl_st* ssl, int fd) {
  // SSL_write hands its record to the socket before it returns, so the raw bytes sent next follow
  // it on the wire. The client must find the boundary between the two.
  const std::string tls_part(300, 'A');
  if (SSL_write(ssl, tls_part.data(), int(tls_part.size())) != int(tls_part.size())) return;
  if (send(fd, "RAW-DOWN", 8, MSG_NOSIGNAL) != 8) return;
  char up[6];
  std::size_t got = 0;
  // TCP may deliver the six bytes of "RAW-UP" in pieces, so they are collected before being
  // answered.
  while (got < sizeof up) {
    const ssize_t n = recv(fd, up + got, sizeof up - got, 0);
    if (n <= 0) return;
    got += std::size_t(n);
  }
  send(fd, up, sizeof up, MSG_NOSIGNAL);
}

TEST(SplicableTlsStream, SwitchedDirectionsMoveRawBytesAfterTheDecryptedOnes) {
  // The one permitted short id is empty; padded to eight zeros it equals what a client without a
  // short id seals.
  auto server = RealityServer::start({.private_key = RealityServer::generate_private_key(),
                                      .short_ids = {{}},
                                      .serve = serve_splice_probe});
  ASSERT_TRUE(server);
  boost::asio::io_context ioc;
  RealityOptions options;
  options.public_key = server->public_key();
  options.server_name = "camouflage.skarn.test";
  auto conn = runtime::sync_wait(ioc, reality_connect_splicable(options, dial_port(ioc, server->port())));
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  auto& stream = *conn->stream;

  // One byte through the session leaves 299 decrypted bytes inside it.
  std::string first(1, '\0');
  ASSERT_TRUE(runtime::sync_wait(ioc, read_exact(stream, asio::buffer(first))).ok());
  conn->read_switch->store(true, std::memory_order_release);
  // This read crosses the switch: 299 bytes come from what the session had decrypted, and the last
  // 8 from the raw socket. Losing or reordering either part breaks the comparison below.
  std::string rest(299 + 8, '\0');
  ASSERT_TRUE(runtime::sync_wait(ioc, read_exact(stream, asio::buffer(rest))).ok());
  EXPECT_EQ(first + rest, std::string(300, 'A') + "RAW-DOWN");

  conn->write_switch->store(true, std::memory_order_release);
  // Both directions are raw by now. Had the write still gone through the session, the server would
  // have echoed the first six bytes of a TLS record instead.
  EXPECT_EQ(round_trip(ioc, stream, "RAW-UP"), "RAW-UP");
}

TEST(RealityClient, ACertificateWithoutTheDigestIsNotAProof) {
  // An Ed25519 certificate has a 64-byte signature just where the digest would be, so this case
  // reaches the comparison itself; the next has the wrong key type, and the last input is shorter
  // than a digest.
  const auto ed = tls::testing::make_cert("x.skarn.test", nullptr, -60, 3600, false, tls::testing::KeyKind::Ed25519);
  RealityAuthKey key{};
  EXPECT_FALSE(reality_certificate_matches(ed.der, key));
  const auto ec = tls::testing::make_cert("x.skarn.test", nullptr, -60, 3600, false);
  EXPECT_FALSE(reality_certificate_matches(ec.der, key));
  EXPECT_FALSE(reality_certificate_matches(std::vector<uint8_t>(10, 0), key));
}

}  // namespace
}  // namespace skarn::proxy::transport
