/*
 * Parses UUID text into 16 bytes, formats those bytes back as text, and makes random UUIDs.
 * parse() strips a wrapper, chooses the layout from the remaining length alone, then folds hex
 * digits into bytes. to_string() writes the hyphenated layout that parse() accepts, so its result
 * can be parsed again.
 */
#include "skarn-lib/common/encoding/uuid.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "skarn-lib/common/utils/hex.h"

namespace skarn::encoding {
namespace {

SkarnError uuid_fault(std::string text) { return SkarnError::other(std::move(text)); }

}  // namespace

Result<Uuid> Uuid::parse(std::string_view text) {
  std::string_view body = text;
  if (body.starts_with("urn:uuid:")) {
    body.remove_prefix(9);
  } else if (body.starts_with("{") && body.ends_with("}") && body.size() >= 2) {
    body = body.substr(1, body.size() - 2);
  }
  // Counted after the wrapper is gone, so "{}" is reported as length 0.
  bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) {
    return uuid_fault(fmt::format("invalid UUID length: expected 32 or 36 characters, found {}",
                             body.size()));
  }
  Bytes bytes{};
  size_t digit = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      // Positions in errors are 1-based and count from after any wrapper.
      if (c != '-') return uuid_fault(fmt::format("invalid UUID: expected '-' at position {}", i + 1));
      continue;
    }
    int v = utils::hex_digit_value(c);
    if (v < 0) {
      return uuid_fault(fmt::format("invalid UUID character at position {}: expected a hexadecimal "
                               "digit",
                               i + 1));
    }
    // `digit` skips hyphens, so both layouts yield 32 digits and the index stops at 15. For "b8"
    // the byte goes 0x0b, then 0xb8.
    bytes[digit / 2] = uint8_t(bytes[digit / 2] << 4 | v);
    ++digit;
  }
  return Uuid(bytes);
}

Uuid Uuid::v4() {
  Bytes bytes{};
  if (RAND_bytes(bytes.data(), int(bytes.size())) != 1) {
    // The system's generator failing leaves no safe identity to hand out.
    std::abort();
  }
  // The high nibble becomes 4, which version() reads back: 0xff turns into 0x4f.
  bytes[6] = uint8_t((bytes[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, the variant: 0xff turns into 0xbf.
  bytes[8] = uint8_t((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  std::string hex = utils::encode_hex(std::span<const uint8_t>(bytes_));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

}  // namespace skarn::encoding
