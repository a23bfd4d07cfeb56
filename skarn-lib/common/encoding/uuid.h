#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"

namespace skarn::encoding {

// A 128-bit UUID (RFC 4122).
class Uuid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  Uuid() = default;
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Accepts the hyphenated form (8-4-4-4-12 hexadecimal digits), the same
  // in braces or after "urn:uuid:", and the 32-digit simple form; either
  // letter case. The error's text says what is wrong.
  static Result<Uuid> parse(std::string_view text);
  // A random version-4 UUID from the operating system's generator.
  static Uuid v4();

  const Bytes& bytes() const { return bytes_; }
  // Lower-case hyphenated form.
  std::string to_string() const;
  int version() const { return bytes_[6] >> 4; }

  bool operator==(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace skarn::encoding
