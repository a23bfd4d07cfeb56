/*
 * Turns key texts into 32 raw bytes and handles the three reserved bytes of a message, which are
 * zeros unless the list holds at least three.
 */
#include "skarn-lib/proxy/wireguard/wireguard_config.h"

#include <fmt/format.h>

#include <cstring>

#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/encoding/hex_described.h"
#include "skarn-lib/common/io/io_error.h"

namespace skarn::proxy::wireguard {
namespace {

SkarnError key_error(std::string_view name, std::string_view why) {
  return io_error(IoKind::InvalidInput, fmt::format("invalid WireGuard {}: {}", name, why));
}

}  // namespace

Result<Key32> decode_wireguard_key(std::string_view text, std::string_view name) {
  Result<std::vector<uint8_t>> decoded = std::vector<uint8_t>{};
  if (text.size() == 64) {
    decoded = encoding::decode_hex_described(text);
  } else if (text.size() == 44) {
    decoded = encoding::decode_base64(text);
  } else if (text.size() == 43) {
    std::string padded(text);
    // 32 bytes are ten groups of three, giving 40 characters, and two bytes more, giving three
    // characters and one '='. Hence 43 without padding and 44 with it.
    padded += '=';
    decoded = encoding::decode_base64(padded);
  } else {
    return key_error(name, "Illegal key size");
  }
  if (!decoded.ok()) return key_error(name, "Illegal character in key");
  // The text length alone does not settle this: 44 Base64 characters without padding decode to 33
  // bytes.
  if (decoded->size() != 32) return key_error(name, "Illegal key size");
  Key32 key;
  std::memcpy(key.data(), decoded->data(), key.size());
  // Clears the heap copy of the key; the returned one is the caller's to wipe.
  wipe(*decoded);
  return key;
}

ReservedBytes reserved_bytes_of(const std::optional<std::vector<uint8_t>>& list) {
  ReservedBytes out{};
  if (list && list->size() >= 3) std::memcpy(out.data(), list->data(), 3);
  return out;
}

void apply_reserved_bytes(std::span<uint8_t> message, const ReservedBytes& reserved) {
  if (message.size() <= 3) return;
  std::memcpy(message.data() + 1, reserved.data(), 3);
}

}  // namespace skarn::proxy::wireguard
