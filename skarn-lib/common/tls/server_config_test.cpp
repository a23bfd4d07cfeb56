#include "skarn-lib/common/tls/server_config.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <csignal>
#include <unistd.h>

#include <thread>

#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/common/utils/digest.h"
#include "skarn-lib/common/utils/hex.h"

namespace skarn::tls {
namespace {

// One handshake over a socket pair: our server with `identity`, our client
// pinned to `pin`. The client's refusal text, or empty on success.
std::string handshake(const TlsIdentity& identity, const std::string& pin) {
  // The server writes its session tickets after the client may have gone.
  signal(SIGPIPE, SIG_IGN);
  auto server_ctx = server_context(identity);
  if (!server_ctx.ok()) return server_ctx.error().display();
  auto client = load_client_certificate(
      load_ca_roots(load_tls_material("t", false, pin, std::nullopt, std::nullopt)), std::nullopt,
      std::nullopt);
  if (!client.ok()) return client.error().display();
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::thread server([&] {
    SSL* ssl = SSL_new(server_ctx->get());
    SSL_set_fd(ssl, fds[1]);
    SSL_accept(ssl);
    SSL_free(ssl);
    close(fds[1]);
  });
  SSL* ssl = SSL_new((*client)->ctx());
  (void)prepare_client_ssl(ssl, "localhost");
  SSL_set_fd(ssl, fds[0]);
  std::string out;
  if (SSL_connect(ssl) != 1) out = verification_failure(ssl).value_or("handshake failed");
  SSL_free(ssl);
  close(fds[0]);
  server.join();
  return out;
}

TEST(ServerContext, SelfSignedListenerIdentityServesAPinnedClient) {
  auto identity = inbound_tls_identity(std::nullopt, std::nullopt, "anytls");
  ASSERT_TRUE(identity.ok());
  std::string pin = utils::encode_hex(utils::sha256(identity->certificates[0]));
  EXPECT_EQ(handshake(*identity, pin), "");
  std::string wrong(64, 'f');
  EXPECT_EQ(handshake(*identity, wrong), "certificate fingerprint mismatch: server presented " + pin);
}

TEST(ServerContext, PemIdentityAndMismatchedKey) {
  auto a = testing::make_cert("localhost", nullptr, -60, 3600, false);
  auto b = testing::make_cert("localhost", nullptr, -60, 3600, false);
  auto good = tls_identity_from_pem(a.cert_pem, a.key_pem);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(handshake(*good, utils::encode_hex(utils::sha256(a.der))), "");
  auto mismatched = tls_identity_from_pem(a.cert_pem, b.key_pem);
  ASSERT_TRUE(mismatched.ok());
  auto ctx = server_context(*mismatched);
  ASSERT_FALSE(ctx.ok());
  EXPECT_TRUE(ctx.error().display().starts_with("the private key does not match the certificate"));
}

}  // namespace
}  // namespace skarn::tls
