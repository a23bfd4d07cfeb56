/*
 * Decodes hexadecimal text after checking it, so that a failure can name its cause.
 */
#include "skarn-lib/common/encoding/hex_described.h"

#include <fmt/format.h>

#include <cctype>

#include "skarn-lib/common/utils/hex.h"

namespace skarn::encoding {

Result<std::vector<uint8_t>> decode_hex_described(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
      auto u = static_cast<unsigned char>(text[i]);
      std::string shown = (u >= 0x20 && u < 0x7f) ? fmt::format("'{}'", text[i])
                                                  : fmt::format("0x{:02x}", u);
      return SkarnError::other(fmt::format("invalid character {} at position {}", shown, i));
    }
  }
  // Characters are checked first, so "xyz" reports 'x' at position 0 and not its odd length.
  if (text.size() % 2 != 0) return SkarnError::other("odd number of digits");
  // Just an even run of hex digits gets here, so the result is dereferenced unchecked.
  return *utils::decode_hex(text);
}

}  // namespace skarn::encoding
