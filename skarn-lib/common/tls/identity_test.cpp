#include "skarn-lib/common/tls/identity.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/test_certs.h"

namespace skarn::tls {
namespace {

namespace fs = std::filesystem;
using testing::make_cert;

class TlsIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("skarn-identity-{}", ::getpid());
    fs::create_directories(dir_);
    a_ = make_cert("a.test", nullptr, -60, 3600, false);
    b_ = make_cert("b.test", nullptr, -60, 3600, false);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    auto path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }
  fs::path dir_;
  testing::TestCert a_, b_;
};

TEST_F(TlsIdentityTest, KeysAmongCertificatesAreSkippedAndOrderIsKept) {
  // A key section before the certificates; the key text holds a
  // certificate before its PKCS#8 key.
  auto id = tls_identity_from_pem(a_.key_pem + a_.cert_pem + b_.cert_pem, a_.cert_pem + a_.key_pem);
  ASSERT_TRUE(id.ok()) << id.error().display();
  ASSERT_EQ(id->certificates.size(), 2u);
  EXPECT_EQ(id->certificates[0], a_.der);
  EXPECT_EQ(id->certificates[1], b_.der);
  EXPECT_EQ(id->key.kind, PrivateKeyKind::Pkcs8);
}

TEST_F(TlsIdentityTest, DamagedCertificateIsSkippedWithOneWarning) {
  std::string damaged = b_.cert_pem;
  damaged[40] = '*';
  log::ScopedCapture cap;
  auto id = tls_identity_from_pem(a_.cert_pem + damaged, a_.key_pem);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->certificates.size(), 1u);
  int warnings = 0;
  for (const auto& line : cap.sink().lines()) {
    if (line.message.starts_with("failed to parse certificate entry: ")) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(TlsIdentityTest, InlineAndPathsMix) {
  std::string key_path = write("key.pem", a_.key_pem);
  auto id = tls_identity_from_pem(a_.cert_pem, key_path);
  ASSERT_TRUE(id.ok()) << id.error().display();
  EXPECT_EQ(id->certificates.size(), 1u);
  // A "path" holding the PEM marker is inline text, never opened.
  auto odd = tls_identity_from_pem("/tmp/-----BEGIN", key_path);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().display(), "no valid certificates found in PEM");
}

TEST_F(TlsIdentityTest, FailureTexts) {
  std::string missing = (dir_ / "missing.pem").string();
  auto r = tls_identity_from_pem(missing, a_.key_pem);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SkarnError::Kind::Io);
  EXPECT_EQ(r.error().io_code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(r.error().display(), fmt::format("failed to read certificate '{}': No such file or "
                                             "directory (os error 2)",
                                             missing));
  auto k = tls_identity_from_pem(a_.cert_pem, missing);
  EXPECT_EQ(k.error().display(), fmt::format("failed to read private key '{}': No such file or "
                                             "directory (os error 2)",
                                             missing));
  // A key pasted without its PEM lines is not echoed.
  std::string body = a_.key_pem.substr(a_.key_pem.find('\n') + 1, 64);
  auto pasted = tls_identity_from_pem(a_.cert_pem, body);
  ASSERT_FALSE(pasted.ok());
  EXPECT_EQ(pasted.error().display().find(body), std::string::npos);
  EXPECT_EQ(pasted.error().display(),
            "failed to read private key '(not shown: not a file path)': No such file or "
            "directory (os error 2)");
  EXPECT_EQ(tls_identity_from_pem(a_.key_pem, a_.key_pem).error().display(),
            "no valid certificates found in PEM");
  auto no_key = tls_identity_from_pem(a_.cert_pem, a_.cert_pem);
  EXPECT_EQ(no_key.error().display(), "no private key found in PEM");
  EXPECT_EQ(no_key.error().io_code(), std::errc::invalid_argument);
  std::string broken_key = "-----BEGIN PRIVATE KEY-----\n@@@@\n-----END PRIVATE KEY-----\n";
  auto bad = tls_identity_from_pem(a_.cert_pem, broken_key);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().display().starts_with("failed to parse private key: "));
}

TEST_F(TlsIdentityTest, ListenerIdentity) {
  auto fresh = inbound_tls_identity(std::nullopt, std::nullopt, "anytls");
  ASSERT_TRUE(fresh.ok());
  ASSERT_EQ(fresh->certificates.size(), 1u);
  EXPECT_EQ(fresh->key.kind, PrivateKeyKind::Pkcs8);
  auto again = inbound_tls_identity(std::nullopt, std::nullopt, "anytls");
  EXPECT_NE(fresh->certificates[0], again->certificates[0]);
  // The certificate is a self-signed P-256 one whose signature checks out.
  const unsigned char* p = fresh->certificates[0].data();
  X509* cert = d2i_X509(nullptr, &p, long(fresh->certificates[0].size()));
  ASSERT_NE(cert, nullptr);
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_EQ(X509_verify(cert, pub), 1);
  EXPECT_TRUE(EVP_PKEY_is_a(pub, "EC"));
  X509_free(cert);

  auto one = inbound_tls_identity(a_.cert_pem, std::nullopt, "hysteria2");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().display(),
            "hysteria2 inbound: certificate and private-key must both be set, or both omitted");
  EXPECT_TRUE(inbound_tls_identity(a_.cert_pem, a_.key_pem, "anytls").ok());
}

}  // namespace
}  // namespace skarn::tls
