#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace skarn::utils {

using Md5Digest = std::array<uint8_t, 16>;
using Sha256Digest = std::array<uint8_t, 32>;

// The raw MD5 digest (RFC 1321) of the input.
Md5Digest md5(std::span<const uint8_t> data);
Md5Digest md5(std::string_view data);
// MD5 as 32 lower-case hexadecimal characters, high half of each byte first.
std::string md5_hex(std::string_view data);

Sha256Digest sha256(std::span<const uint8_t> data);
Sha256Digest sha256(std::string_view data);

}  // namespace skarn::utils
