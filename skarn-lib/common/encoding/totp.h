#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"

namespace skarn::encoding {

enum class TotpAlgorithm { Sha1, Sha256, Sha512 };

std::string_view totp_algorithm_name(TotpAlgorithm algorithm);  // "SHA1", "SHA256", "SHA512"

// A time-based one-time-code generator (RFC 6238 over RFC 4226 HOTP).
// The secret is key material: it is never printed.
class Totp {
 public:
  // Refuses a digit count outside 6..8 and a secret shorter than 128 bits,
  // with the RFC's own wording (the texts are what profiles' users see).
  static Result<Totp> create(TotpAlgorithm algorithm, uint64_t digits, uint8_t skew,
                             uint64_t step, std::vector<uint8_t> secret);

  // The code for a Unix time in seconds, zero-padded to `digits`.
  std::string generate(uint64_t unix_seconds) const;
  std::string generate_current() const;
  // True when `code` equals the code of the step of `unix_seconds` or of up
  // to `skew` steps before or after it. Compared in constant time.
  bool check(std::string_view code, uint64_t unix_seconds) const;

  TotpAlgorithm algorithm() const { return algorithm_; }
  uint32_t digits() const { return digits_; }
  uint8_t skew() const { return skew_; }
  uint64_t step() const { return step_; }
  size_t secret_size() const { return secret_.size(); }

 private:
  Totp(TotpAlgorithm algorithm, uint32_t digits, uint8_t skew, uint64_t step,
       std::vector<uint8_t> secret)
      : algorithm_(algorithm), digits_(digits), skew_(skew), step_(step),
        secret_(std::move(secret)) {}
  std::string code_for_counter(uint64_t counter) const;

  TotpAlgorithm algorithm_;
  uint32_t digits_;
  uint8_t skew_;
  uint64_t step_;
  std::vector<uint8_t> secret_;
};

}  // namespace skarn::encoding
