#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skarn::utils {

// Two lower-case hexadecimal digits per byte, in order, no separators.
std::string encode_hex(std::span<const uint8_t> data);
std::string encode_hex(std::string_view data);
// Decodes hexadecimal text (either case); none on an odd length or a
// character that is not a hexadecimal digit.
std::optional<std::vector<uint8_t>> decode_hex(std::string_view text);
// The value of one hexadecimal digit (either case); -1 for any other character.
int hex_digit_value(char c);

}  // namespace skarn::utils
