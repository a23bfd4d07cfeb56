/*
 * Computes a 32-byte BLAKE2b digest of two byte ranges with libsodium's streaming interface.
 */
#include "skarn-lib/common/encoding/blake2b.h"

#include <sodium.h>

namespace skarn::encoding {

Blake2b256 blake2b_256(std::span<const uint8_t> first, std::span<const uint8_t> second) {
  crypto_generichash_state state;
  // The digest length is mixed into the hash, so 32 must match out.size() below.
  crypto_generichash_init(&state, nullptr, 0, 32);
  crypto_generichash_update(&state, first.data(), first.size());
  crypto_generichash_update(&state, second.data(), second.size());
  Blake2b256 out{};
  crypto_generichash_final(&state, out.data(), out.size());
  return out;
}

}  // namespace skarn::encoding
