/*
 * Makes and checks time-based one-time codes with OpenSSL's HMAC. create() is the way in and
 * refuses settings that the later arithmetic could not handle. generate() and check() turn a time
 * into a step counter, and code_for_counter() turns that counter into digits.
 */
#include "skarn-lib/common/encoding/totp.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

namespace skarn::encoding {

std::string_view totp_algorithm_name(TotpAlgorithm algorithm) {
  switch (algorithm) {
    case TotpAlgorithm::Sha1: return "SHA1";
    case TotpAlgorithm::Sha256: return "SHA256";
    case TotpAlgorithm::Sha512: return "SHA512";
  }
  return "SHA1";
}

Result<Totp> Totp::create(TotpAlgorithm algorithm, uint64_t digits, uint8_t skew, uint64_t step,
                          std::vector<uint8_t> secret) {
  if (digits < 6 || digits > 8) {
    return SkarnError::other(fmt::format(
        "Implementations MUST extract a 6-digit code at a minimum and possibly 7 and 8-digit "
        "code. {} digits is not allowed",
        digits));
  }
  // 16 bytes are the 128 bits required; a 10-byte secret is reported as 80 bits.
  if (secret.size() < 16) {
    return SkarnError::other(fmt::format(
        "The length of the shared secret MUST be at least 128 bits. {} bits is not enough",
        secret.size() * 8));
  }
  if (step == 0) {
    // A zero step would divide by zero; no time step can be zero seconds.
    return SkarnError::other("the time step must be at least 1 second");
  }
  return Totp(algorithm, uint32_t(digits), skew, step, std::move(secret));
}

std::string Totp::code_for_counter(uint64_t counter) const {
  const EVP_MD* md = algorithm_ == TotpAlgorithm::Sha1     ? EVP_sha1()
                     : algorithm_ == TotpAlgorithm::Sha256 ? EVP_sha256()
                                                           : EVP_sha512();
  uint8_t message[8];
  // The counter is hashed as eight big-endian bytes, so it is filled from the end.
  for (int i = 7; i >= 0; --i) {
    message[i] = uint8_t(counter & 0xff);
    counter >>= 8;
  }
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(md, secret_.data(), int(secret_.size()), message, sizeof message, mac, &mac_len);
  // Dynamic truncation (RFC 4226 section 5.3).
  unsigned offset = mac[mac_len - 1] & 0x0f;
  // The offset is at most 15, so the four bytes end at index 18 at the latest, inside even the
  // 20-byte SHA-1 result. Masking the top bit leaves a 31-bit number.
  uint32_t binary = (uint32_t(mac[offset] & 0x7f) << 24) | (uint32_t(mac[offset + 1]) << 16) |
                    (uint32_t(mac[offset + 2]) << 8) | uint32_t(mac[offset + 3]);
  // At most 8 digits give 100000000, which fits in 32 bits.
  uint32_t modulus = 1;
  for (uint32_t i = 0; i < digits_; ++i) modulus *= 10;
  // Leading zeros belong to the code: 7081804 with 8 digits becomes "07081804".
  return fmt::format("{:0{}}", binary % modulus, digits_);
}

std::string Totp::generate(uint64_t unix_seconds) const {
  return code_for_counter(unix_seconds / step_);
}

std::string Totp::generate_current() const {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return generate(uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}

bool Totp::check(std::string_view code, uint64_t unix_seconds) const {
  // The comparison below reads code.size() bytes from both texts, so the lengths must agree first.
  if (code.size() != digits_) return false;
  uint64_t counter = unix_seconds / step_;
  bool matched = false;
  for (int delta = -int(skew_); delta <= int(skew_); ++delta) {
    // Steps before time zero do not exist; at counter 0 a delta of -1 would wrap round.
    if (delta < 0 && counter < uint64_t(-delta)) continue;
    std::string expected = code_for_counter(counter + int64_t(delta));
    // The loop goes on after a match, so its length does not tell which step matched.
    matched |= CRYPTO_memcmp(expected.data(), code.data(), code.size()) == 0;
  }
  return matched;
}

}  // namespace skarn::encoding
