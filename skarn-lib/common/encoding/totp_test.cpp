/*
 * Checks the one-time codes against the RFC 6238 vectors, the refusals of create(), the skew
 * window of check() and, where it is installed, the oathtool program. All times are passed in
 * explicitly, so no result depends on the clock.
 */
#include "skarn-lib/common/encoding/totp.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "skarn-lib/common/encoding/base32.h"

namespace skarn::encoding {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> rfc_secret(TotpAlgorithm algorithm) {
  // RFC 6238 appendix B: the ASCII digits "1234567890" repeated to the
  // hash's block-friendly key length.
  size_t size = algorithm == TotpAlgorithm::Sha1 ? 20 : algorithm == TotpAlgorithm::Sha256 ? 32 : 64;
  std::string s;
  while (s.size() < size) s += "1234567890";
  // The loop adds ten digits at a time and overshoots: 32 is reached at 40 and 64 at 70, so the
  // rest is cut off.
  s.resize(size);
  return bytes_of(s);
}

TEST(Totp, Rfc6238AppendixBVectors) {
  struct Case {
    uint64_t time;
    const char* sha1;
    const char* sha256;
    const char* sha512;
  };
  // Time 59 lies in step 1, as 59 / 30 is 1. The last time does not fit in 32 bits, and "07081804"
  // needs its leading zero.
  const Case cases[] = {
      {59, "94287082", "46119246", "90693936"},
      {1111111109, "07081804", "68084774", "25091201"},
      {1111111111, "14050471", "67062674", "99943326"},
      {1234567890, "89005924", "91819424", "93441116"},
      {2000000000, "69279037", "90698825", "38618901"},
      {20000000000, "65353130", "77737706", "47863826"},
  };
  for (auto algorithm : {TotpAlgorithm::Sha1, TotpAlgorithm::Sha256, TotpAlgorithm::Sha512}) {
    auto totp = Totp::create(algorithm, 8, 1, 30, rfc_secret(algorithm));
    ASSERT_TRUE(totp.ok());
    for (const auto& c : cases) {
      const char* want = algorithm == TotpAlgorithm::Sha1     ? c.sha1
                         : algorithm == TotpAlgorithm::Sha256 ? c.sha256
                                                              : c.sha512;
      EXPECT_EQ(totp->generate(c.time), want) << totp_algorithm_name(algorithm) << " " << c.time;
    }
  }
}

TEST(Totp, RefusalsUseTheRfcWording) {
  auto nine = Totp::create(TotpAlgorithm::Sha1, 9, 1, 30, rfc_secret(TotpAlgorithm::Sha1));
  ASSERT_FALSE(nine.ok());
  EXPECT_EQ(nine.error().display(),
            "Implementations MUST extract a 6-digit code at a minimum and possibly 7 and 8-digit "
            "code. 9 digits is not allowed");
  auto five = Totp::create(TotpAlgorithm::Sha1, 5, 1, 30, rfc_secret(TotpAlgorithm::Sha1));
  EXPECT_FALSE(five.ok());
  // Ten characters are 80 bits, the number that the message must show.
  auto short_secret = Totp::create(TotpAlgorithm::Sha1, 6, 1, 30, bytes_of("0123456789"));
  ASSERT_FALSE(short_secret.ok());
  EXPECT_EQ(short_secret.error().display(),
            "The length of the shared secret MUST be at least 128 bits. 80 bits is not enough");
  // Sixteen characters are exactly 128 bits, the shortest secret accepted.
  EXPECT_TRUE(Totp::create(TotpAlgorithm::Sha1, 6, 1, 30, bytes_of("0123456789abcdef")).ok());
  // A step of 0 must fail here, because generate() and check() divide by it.
  EXPECT_FALSE(Totp::create(TotpAlgorithm::Sha1, 6, 1, 0, rfc_secret(TotpAlgorithm::Sha1)).ok());
}

TEST(Totp, CheckAcceptsTheSkewWindowOnly) {
  auto totp = Totp::create(TotpAlgorithm::Sha1, 8, 1, 30, rfc_secret(TotpAlgorithm::Sha1));
  ASSERT_TRUE(totp.ok());
  // This time is 29 seconds into step 37037036. Shifts of 30 seconds land in the neighbouring
  // steps, inside the skew of 1; a shift of 60 lands in step 37037038, two away.
  std::string code = totp->generate(1111111109);
  EXPECT_TRUE(totp->check(code, 1111111109));
  EXPECT_TRUE(totp->check(code, 1111111109 + 30));
  EXPECT_TRUE(totp->check(code, 1111111109 - 30));
  EXPECT_FALSE(totp->check(code, 1111111109 + 60));
  // Without its first digit the code has seven characters and fails on length alone.
  EXPECT_FALSE(totp->check(code.substr(1), 1111111109));
  EXPECT_EQ(totp->generate(0).size(), 8u);
}

// Gives the program's output without the line end, or none if it could not be started or did not
// exit with 0. Its error text is dropped, so the caller sees just that it failed.
std::optional<std::string> run_oathtool(const std::string& args) {
  std::string command = "oathtool " + args + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::array<char, 128> buf{};
  std::string out;
  while (fgets(buf.data(), int(buf.size()), pipe)) out += buf.data();
  // The exit status is known after pclose(), so the output must be read to its end before it can
  // be accepted or dropped.
  if (pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Totp, AgreesWithOathtool) {
  if (std::system("command -v oathtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "oathtool is not installed (package oathtool)";
  }
  // A 20-byte secret written in base32, as a profile's "otp-auth" would hold it.
  const std::string secret_b32 = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";
  // oathtool gets the base32 text while Totp needs the bytes, so both sides start from the same
  // secret.
  auto secret = decode_base32(secret_b32);
  ASSERT_TRUE(secret.has_value());
  const std::pair<TotpAlgorithm, const char*> algorithms[] = {
      {TotpAlgorithm::Sha1, "SHA1"}, {TotpAlgorithm::Sha256, "SHA256"},
      {TotpAlgorithm::Sha512, "SHA512"}};
  for (const auto& [algorithm, name] : algorithms) {
    for (uint32_t digits : {6u, 7u, 8u}) {
      for (uint64_t step : {30u, 60u}) {
        // The last time is above the signed 32-bit range, so a narrowing of the time to that type
        // would show as a different code.
        for (uint64_t t : {uint64_t(59), uint64_t(1700000000), uint64_t(4102444799)}) {
          auto totp = Totp::create(algorithm, digits, 1, step, *secret);
          ASSERT_TRUE(totp.ok());
          // The option -b marks the secret as base32, and -N fixes the time, so both sides compute
          // the code for the same instant.
          auto theirs = run_oathtool(fmt::format("-b --totp={} -d {} -s {} -N @{} {}", name,
                                                 digits, step, t, secret_b32));
          ASSERT_TRUE(theirs.has_value()) << "oathtool failed";
          // Compared as text, so a lost leading zero counts as a difference.
          EXPECT_EQ(totp->generate(t), *theirs) << name << " digits " << digits << " t " << t;
        }
      }
    }
  }
}

}  // namespace
}  // namespace skarn::encoding
