#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skarn::encoding {

// RFC 4648 base32 (alphabet A-Z, 2-7), without padding.
std::string encode_base32(std::span<const uint8_t> data);

// Decodes unpadded RFC 4648 base32. Lower-case letters are taken as their
// upper-case symbols (authenticator apps print secrets either way); padding,
// white space, any other character, or a length that cannot end on a whole
// byte (1, 3 or 6 symbols past a group of 8) gives none.
std::optional<std::vector<uint8_t>> decode_base32(std::string_view text);

}  // namespace skarn::encoding
