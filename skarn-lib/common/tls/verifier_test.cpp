/*
 * Builds a small certificate chain for each test and runs verifiers made through load_tls_material
 * and load_ca_roots against DER chains, so turning options into a verifier and the check itself
 * are covered together. The cases set the standard chain check beside the three things that can
 * settle the result before it: a matching or failing pin, the skip flag and a stored load error.
 * Refusals are read from the Result, some of them down to the exact text.
 */
#include "skarn-lib/common/tls/verifier.h"

#include <gtest/gtest.h>

#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/common/utils/digest.h"
#include "skarn-lib/common/utils/hex.h"

namespace skarn::tls {
namespace {

using testing::make_cert;

std::string fingerprint_of(const testing::TestCert& c) {
  return utils::encode_hex(utils::sha256(c.der));
}

class VerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Issuers come first, because each later certificate is made from a pointer to the one above
    // it.
    root_ = make_cert("root.test", nullptr, -3600, 86400, true);
    intermediate_ = make_cert("intermediate.test", &root_, -3600, 86400, true);
    leaf_ = make_cert("www.example.test", &intermediate_, -3600, 86400, false);
    // Takes the same name and issuer as leaf_ and differs only in the time bounds, so the standard
    // check can refuse it for nothing but its validity.
    expired_ = make_cert("www.example.test", &intermediate_, -7200, -3600, false);
  }
  std::shared_ptr<DefaultTlsVerifier> make(std::optional<std::string> fp, bool skip,
                                           std::optional<std::string> ca) {
    return load_ca_roots(load_tls_material("t", skip, fp, std::nullopt, ca));
  }
  testing::TestCert root_, intermediate_, leaf_, expired_;
};

TEST_F(VerifierTest, StandardChainCheck) {
  auto v = make(std::nullopt, false, root_.cert_pem);
  EXPECT_TRUE(v->verify_der(leaf_.der, {intermediate_.der}, "www.example.test").ok());
  auto wrong_name = v->verify_der(leaf_.der, {intermediate_.der}, "other.test");
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_TRUE(wrong_name.error().display().starts_with("invalid peer certificate: "));
  // Without the intermediate there is no link from the leaf to the only trusted root.
  EXPECT_FALSE(v->verify_der(leaf_.der, {}, "www.example.test").ok());
  EXPECT_FALSE(v->verify_der(expired_.der, {intermediate_.der}, "www.example.test").ok());
  // The default store does not know the test root.
  EXPECT_FALSE(make(std::nullopt, false, std::nullopt)
                   ->verify_der(leaf_.der, {intermediate_.der}, "www.example.test")
                   .ok());
}

TEST_F(VerifierTest, PinMatchesTheEndEntityOnly) {
  // A matching pin accepts an expired certificate for any name, without roots.
  auto pinned = make(fingerprint_of(expired_), false, std::nullopt);
  EXPECT_TRUE(pinned->verify_der(expired_.der, {}, "anything.test").ok());
  // A pin of the intermediate must not let any leaf chained to it through.
  auto on_intermediate = make(fingerprint_of(intermediate_), false, std::nullopt);
  // The pinned certificate is in the chain that is sent, yet the refusal reports the leaf's
  // fingerprint, as that is the only one compared.
  auto r = on_intermediate->verify_der(leaf_.der, {intermediate_.der}, "www.example.test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "certificate fingerprint mismatch: server presented " + fingerprint_of(leaf_));
  // Skip-verification does not turn the pin off.
  auto skip_and_pin = make(fingerprint_of(root_), true, std::nullopt);
  EXPECT_FALSE(skip_and_pin->verify_der(leaf_.der, {}, "").ok());
  EXPECT_TRUE(make(std::nullopt, true, std::nullopt)->verify_der(expired_.der, {}, "x").ok());
}

TEST_F(VerifierTest, LoadErrorRejectsEveryServer) {
  // Four digits instead of 64 still give a verifier, one that carries the error; skip is on to
  // show that the error is decided first.
  auto v = make("abcd", true, std::nullopt);
  auto r = v->verify_der(leaf_.der, {}, "www.example.test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "certificate fingerprint must be a SHA-256 of 64 hex digits, got 'abcd'");
  EXPECT_NE(v->debug().find("pinned_sha256"), std::string::npos);
}

}  // namespace
}  // namespace skarn::tls
