#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skarn::encoding {

// Decodes "%XX" escapes (either case) of a text; every other character is
// kept as it is ("+" stays "+"). None when an escape is cut short or is not
// hexadecimal, or when the decoded bytes are not valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace skarn::encoding
