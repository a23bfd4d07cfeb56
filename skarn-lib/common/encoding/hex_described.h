#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"

namespace skarn::encoding {

// Hexadecimal decoding (either case) whose error text says what is wrong:
// "odd number of digits" or "invalid character 'x' at position 3".
Result<std::vector<uint8_t>> decode_hex_described(std::string_view text);

}  // namespace skarn::encoding
