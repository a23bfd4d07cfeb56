#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/proxy/wireguard/noise_crypto.h"

// The profile's WireGuard values in the forms the tunnel uses.
namespace skarn::proxy::wireguard {

// A key text of the profile as 32 bytes, told apart by its length: 64
// hexadecimal digits, 43 Base64 characters without padding or 44 with.
// Fails with "invalid WireGuard <name>: Illegal key size" or
// "... Illegal character in key".
Result<Key32> decode_wireguard_key(std::string_view text, std::string_view name);

// The three bytes written over bytes 1 to 3 of every message sent: the
// first three of the list, or zeros when it holds fewer.
using ReservedBytes = std::array<uint8_t, 3>;
ReservedBytes reserved_bytes_of(const std::optional<std::vector<uint8_t>>& list);
// Messages of 3 bytes or fewer are left alone; byte 0 (the type) always.
void apply_reserved_bytes(std::span<uint8_t> message, const ReservedBytes& reserved);

}  // namespace skarn::proxy::wireguard
