#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace skarn::encoding {

using Blake2b256 = std::array<uint8_t, 32>;

// Unkeyed BLAKE2b with a 32-byte digest (RFC 7693), over the parts in order.
Blake2b256 blake2b_256(std::span<const uint8_t> first, std::span<const uint8_t> second = {});

}  // namespace skarn::encoding
