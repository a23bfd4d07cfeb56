/*
 * Runs real handshakes against `openssl s_server` child processes to see which servers and client
 * certificates are accepted, and with what error text. The SServerTest suite makes one certificate
 * and one server for all its tests, and handshake() builds a new configuration per call and
 * returns the failure text, or an empty one. The ClientCertificate tests make their own
 * certificates: one test starts a server that demands one from the client, the other checks
 * loading without a connection. Tests that need the server are skipped when it cannot be started.
 */
#include "skarn-lib/common/tls/client_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "skarn-lib/common/testing/child_process.h"
#include "skarn-lib/common/testing/free_port.h"
#include "skarn-lib/common/testing/wait_for_tcp.h"
#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/common/utils/digest.h"
#include "skarn-lib/common/utils/hex.h"

namespace skarn::tls {
namespace {

namespace fs = std::filesystem;
using skarn::testing::ChildProcess;
using skarn::testing::free_port;
using skarn::testing::wait_for_tcp;

// Drops trailing line ends, which would otherwise count in the fingerprint's length and
// comparison.
std::string run(const std::string& command) {
  std::string out = skarn::testing::shell_output(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The caller closes the returned descriptor; -1 means that the connection was not accepted.
int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// `openssl s_server` with a self-signed certificate made by the openssl
// command itself, on a loopback port.
class SServerTest : public ::testing::Test {
 protected:
  // Any early return or failed start leaves ready_ false, and SetUp then skips each test of the
  // suite.
  static void SetUpTestSuite() {
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) return;
    // The process id keeps test processes that run side by side out of each other's folder.
    dir_ = fs::temp_directory_path() / fmt::format("skarn-sserver-{}", ::getpid());
    fs::create_directories(dir_);
    cert_ = (dir_ / "cert.pem").string();
    key_ = (dir_ / "key.pem").string();
    run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                    "-keyout {} -out {} -subj /CN=localhost -addext "
                    "subjectAltName=DNS:localhost -days 2 2>/dev/null",
                    key_, cert_));
    // "SHA256 Fingerprint=AB:CD:..." in upper case with colons.
    std::string line = run(fmt::format("openssl x509 -in {} -noout -fingerprint -sha256", cert_));
    // Keeps what follows the '='. Without one, npos + 1 wraps to 0 and the whole line is kept.
    fingerprint_colons_ = line.substr(line.find('=') + 1);
    port_ = free_port();
    server_ = ChildProcess({"openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port_), "-cert", cert_,
                            "-key", key_, "-quiet"});
    // running() is asked first, so a child that did not start does not cost the three-second wait.
    ready_ = server_.running() && wait_for_tcp(static_cast<std::uint16_t>(port_), 3000);
  }
  static void TearDownTestSuite() {
    // The child is replaced before the folder with its certificate and key goes away.
    server_ = ChildProcess();
    // dir_ is empty when openssl was not found, and then there is nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "openssl s_server is not available (package openssl)";
  }

  // Handshakes once with the given settings; the verifier's refusal text,
  // or empty on success.
  static std::string handshake(std::optional<std::string> fingerprint, bool skip,
                               std::optional<std::string> ca_str,
                               const std::string& server_name = "localhost") {
    // A new verifier and configuration for each call, so no pin or trust setting carries over from
    // one expectation to the next.
    auto verifier = load_ca_roots(load_tls_material("test", skip, fingerprint, std::nullopt,
                                                    ca_str));
    auto config = load_client_certificate(verifier, std::nullopt, std::nullopt);
    // The prefix tells a configuration that failed to load from a refusal during the handshake.
    if (!config.ok()) return "config: " + config.error().display();
    int fd = connect_loopback(port_);
    if (fd < 0) return "connect failed";
    SSL* ssl = SSL_new((*config)->ctx());
    // Must come before SSL_connect, which checks the certificate against the name set here.
    auto prepared = prepare_client_ssl(ssl, server_name);
    SSL_set_fd(ssl, fd);
    std::string out;
    if (!prepared.ok()) {
      out = prepared.error().display();
    } else if (SSL_connect(ssl) != 1) {
      // Read before SSL_free, which deletes the stored text. The fallback covers failures in which
      // the verifier recorded nothing.
      out = verification_failure(ssl).value_or("handshake failed");
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
    close(fd);
    return out;
  }

  // Static because the suite's set-up and tear-down are static and each test runs in a fixture
  // object of its own.
  static inline fs::path dir_;
  static inline std::string cert_, key_, fingerprint_colons_;
  static inline int port_ = 0;
  static inline ChildProcess server_;
  static inline bool ready_ = false;
};

TEST_F(SServerTest, PinnedFingerprintWithAndWithoutColons) {
  // A SHA-256 is 32 bytes: 64 hex digits and 31 colons between the pairs make 95 characters.
  ASSERT_EQ(fingerprint_colons_.size(), 95u);
  EXPECT_EQ(handshake(fingerprint_colons_, false, std::nullopt), "");
  std::string bare;
  for (char c : fingerprint_colons_) {
    // "AB:CD" becomes "abcd", so the second handshake covers lower case as well as missing colons.
    if (c != ':') bare += char(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(handshake(bare, false, std::nullopt), "");
  // The pin replaces the name check.
  EXPECT_EQ(handshake(bare, false, std::nullopt, "not-localhost.test"), "");
}

TEST_F(SServerTest, WrongPinFailsWithTheServersFingerprint) {
  std::string bare;
  for (char c : fingerprint_colons_) {
    if (c != ':') bare += char(std::tolower(static_cast<unsigned char>(c)));
  }
  // 64 digits, so the pin is well formed and fails by comparison, not by its format.
  std::string wrong = std::string(64, '0');
  EXPECT_EQ(handshake(wrong, false, std::nullopt),
            "certificate fingerprint mismatch: server presented " + bare);
  // Skipping verification does not switch off a pin that is set.
  EXPECT_EQ(handshake(wrong, true, std::nullopt),
            "certificate fingerprint mismatch: server presented " + bare);
}

TEST_F(SServerTest, SkipVerifyPassesAndDefaultRootsRefuse) {
  EXPECT_EQ(handshake(std::nullopt, true, std::nullopt), "");
  // The self-signed certificate does not chain to a default root.
  std::string refused = handshake(std::nullopt, false, std::nullopt);
  EXPECT_TRUE(refused.starts_with("invalid peer certificate: ")) << refused;
  // Without the colon this is 4 digits, not 64. The text lacks the "config: " prefix, so a
  // malformed pin surfaces in the handshake and not when the configuration is loaded, even with
  // verification skipped.
  EXPECT_EQ(handshake("12:34", true, std::nullopt),
            "certificate fingerprint must be a SHA-256 of 64 hex digits, got '12:34'");
}

TEST_F(SServerTest, CaTextTrustsTheServer) {
  std::ifstream in(cert_);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The self-signed certificate serves as its own root, and its DNS entry matches the default name
  // "localhost".
  EXPECT_EQ(handshake(std::nullopt, false, pem), "");
  // The same trusted certificate, but "other.test" is not among its names, so trust in the issuer
  // alone is not enough.
  std::string wrong_name = handshake(std::nullopt, false, pem, "other.test");
  EXPECT_TRUE(wrong_name.starts_with("invalid peer certificate: ")) << wrong_name;
}

// `openssl s_server` that demands a client certificate from its own CA.
TEST(ClientCertificate, PresentedToAServerThatDemandsOne) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "openssl is not installed (package openssl)";
  }
  auto dir = fs::temp_directory_path() / fmt::format("skarn-mtls-{}", ::getpid());
  fs::create_directories(dir);
  auto ca = testing::make_cert("client-ca.test", nullptr, -60, 3600, true);
  // Made with `ca` as issuer, the CA that s_server receives through -CAfile. The server's own
  // certificate has no issuer passed in and is accepted by its pin.
  auto client = testing::make_cert("client.test", &ca, -60, 3600, false);
  auto server = testing::make_cert("localhost", nullptr, -60, 3600, false);
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  std::string ca_path = write("ca.pem", ca.cert_pem);
  std::string cert_path = write("server.pem", server.cert_pem);
  std::string key_path = write("server.key", server.key_pem);
  int port = free_port();
  // TLS 1.2, so that a refused client certificate fails the handshake itself.
  ChildProcess s_server({"openssl", "s_server", "-accept", fmt::format("127.0.0.1:{}", port), "-cert", cert_path,
                         "-key", key_path, "-Verify", "1", "-CAfile", ca_path, "-verify_return_error", "-tls1_2",
                         "-quiet"});
  const bool ready = s_server.running() && wait_for_tcp(static_cast<std::uint16_t>(port), 3000);
  auto connect_with = [&](std::optional<std::string> cert, std::optional<std::string> key) {
    // Pinning the server's certificate settles the server side, so the result depends on the
    // client certificate alone.
    std::string pin = utils::encode_hex(utils::sha256(server.der));
    auto config = load_client_certificate(
        load_ca_roots(load_tls_material("m", false, pin, std::nullopt, std::nullopt)), cert, key);
    EXPECT_TRUE(config.ok());
    // EXPECT_TRUE does not end the function, so this return keeps a failed result from being
    // dereferenced.
    if (!config.ok()) return false;
    int fd = connect_loopback(port);
    SSL* ssl = SSL_new((*config)->ctx());
    (void)prepare_client_ssl(ssl, "localhost");
    SSL_set_fd(ssl, fd);
    bool ok = SSL_connect(ssl) == 1;
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    return ok;
  };
  if (ready) {
    // The client certificate as PEM text and its key as a file path.
    EXPECT_TRUE(connect_with(client.cert_pem, write("client.key", client.key_pem)));
    // Same server and pin without a client certificate: the refusal shows that the success above
    // came from the certificate.
    EXPECT_FALSE(connect_with(std::nullopt, std::nullopt));
  }
  s_server = ChildProcess();
  fs::remove_all(dir);
  // GTEST_SKIP returns from the test, so it waits until the child and the folder are cleaned up.
  if (!ready) GTEST_SKIP() << "openssl s_server did not start";
}

TEST(ClientCertificate, BothOrNeither) {
  // No server is involved here, so default material is enough to build a verifier.
  auto verifier = load_ca_roots(TlsMaterial{});
  auto c = testing::make_cert("client.test", nullptr, -60, 3600, false);
  auto only_cert = load_client_certificate(verifier, c.cert_pem, std::nullopt);
  ASSERT_FALSE(only_cert.ok());
  EXPECT_EQ(only_cert.error().display(), "tls-cert and tls-key must both be set or both omitted");
  EXPECT_EQ(only_cert.error().io_code(), std::errc::invalid_argument);
  auto both = load_client_certificate(verifier, c.cert_pem, c.key_pem);
  ASSERT_TRUE(both.ok()) << both.error().display();
  EXPECT_TRUE((*both)->has_client_certificate());
  auto other = testing::make_cert("other.test", nullptr, -60, 3600, false);
  // Both halves are valid by themselves, but the key belongs to another certificate; use_identity
  // refuses the pair while loading.
  auto mismatched = load_client_certificate(verifier, c.cert_pem, other.key_pem);
  ASSERT_FALSE(mismatched.ok());
  EXPECT_TRUE(mismatched.error().display().starts_with("invalid mTLS client cert/key: "));
}

}  // namespace
}  // namespace skarn::tls
