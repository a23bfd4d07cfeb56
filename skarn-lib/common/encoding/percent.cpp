/*
 * Decodes percent escapes into bytes and accepts the result if it is well-formed UTF-8. The check
 * runs on the finished bytes, because one character may be spread over several escapes.
 */
#include "skarn-lib/common/encoding/percent.h"

#include <cstdint>

#include "skarn-lib/common/utils/hex.h"

namespace skarn::encoding {

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = uint8_t(bytes[i]);
    size_t len;
    uint32_t cp;
    if (b < 0x80) { ++i; continue; }
    if ((b & 0xe0) == 0xc0) { len = 2; cp = b & 0x1f; }
    else if ((b & 0xf0) == 0xe0) { len = 3; cp = b & 0x0f; }
    else if ((b & 0xf8) == 0xf0) { len = 4; cp = b & 0x07; }
    else return false;
    // A sequence cut off by the end is refused before its missing bytes are read.
    if (i + len > bytes.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto c = uint8_t(bytes[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by sequence length and refuses overlong forms: C0 AF gives 0x2F, below the
    // 0x80 that two bytes require.
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') { out += text[i]; continue; }
    // Both digits must exist: "%2" has size 2, so i + 2 reaches the end and it is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = utils::hex_digit_value(text[i + 1]);
    int lo = utils::hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi << 4 | lo);
    i += 2;
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace skarn::encoding
