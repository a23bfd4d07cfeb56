#include "skarn-lib/common/tls/material.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/test_certs.h"

namespace skarn::tls {
namespace {

const std::string kDigits = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

std::string with_colons(const std::string& digits) {
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (i) out += ':';
    out += digits.substr(i, 2);
  }
  return out;
}

TEST(TlsMaterial, FingerprintForms) {
  auto plain = load_tls_material("n", false, kDigits, std::nullopt, std::nullopt);
  auto colons = load_tls_material("n", false, "  " + with_colons(kDigits) + "\n", std::nullopt,
                                  std::nullopt);
  ASSERT_FALSE(plain.load_error.has_value());
  ASSERT_FALSE(colons.load_error.has_value());
  EXPECT_EQ(plain.pinned_fingerprint, colons.pinned_fingerprint);
  EXPECT_EQ((*plain.pinned_fingerprint)[0], 0x01);

  log::ScopedCapture cap;
  std::string short_one = with_colons(kDigits).substr(1);
  auto bad = load_tls_material("node-a", true, short_one, std::nullopt, std::nullopt);
  std::string reason = fmt::format(
      "certificate fingerprint must be a SHA-256 of 64 hex digits, got '{}'", short_one);
  EXPECT_EQ(bad.load_error, reason);
  EXPECT_FALSE(bad.skip_verification);
  EXPECT_TRUE(cap.sink().has("node-a: unusable certificate settings: " + reason));
}

TEST(TlsMaterial, CaOptions) {
  auto ca = testing::make_cert("ca.test", nullptr, -60, 3600, true);
  auto dir = std::filesystem::temp_directory_path() / fmt::format("skarn-ca-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto path = (dir / "ca.pem").string();
  std::ofstream(path) << ca.cert_pem;

  auto from_path = load_tls_material("n", false, std::nullopt, path, std::nullopt);
  ASSERT_FALSE(from_path.load_error.has_value()) << *from_path.load_error;
  ASSERT_TRUE(from_path.ca_roots);
  EXPECT_EQ(from_path.ca_roots->size(), 1u);
  // A blank "ca-str" falls back to "ca"; a "ca" starting with the PEM
  // boundary is text, not a file name.
  auto fallback = load_tls_material("n", false, std::nullopt, ca.cert_pem, "  \n");
  EXPECT_FALSE(fallback.load_error.has_value());
  EXPECT_TRUE(fallback.ca_roots);
  auto none = load_tls_material("n", false, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_FALSE(none.ca_roots);

  auto only_key = load_tls_material("n", false, std::nullopt, std::nullopt, ca.key_pem);
  EXPECT_EQ(only_key.load_error, "the CA option contains no certificate");
  std::string missing = (dir / "missing.pem").string();
  auto unreadable = load_tls_material("n", false, std::nullopt, missing, std::nullopt);
  EXPECT_EQ(unreadable.load_error,
            fmt::format("failed to read CA certificate '{}': No such file or directory (os "
                        "error 2)",
                        missing));
  std::string garbage = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  auto unusable = load_tls_material("n", false, std::nullopt, std::nullopt, garbage);
  ASSERT_TRUE(unusable.load_error.has_value());
  EXPECT_TRUE(unusable.load_error->starts_with("unusable CA certificate: "));
  auto malformed = load_tls_material("n", false, std::nullopt, std::nullopt,
                                     "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----");
  ASSERT_TRUE(malformed.load_error.has_value());
  EXPECT_TRUE(malformed.load_error->starts_with("invalid CA certificate PEM: "));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace skarn::tls
