#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "kit/core/bytes.h"
#include "kit/core/error.h"

namespace kit {

inline constexpr std::size_t kSecretKeySize = 32;

// Secure random bytes from the operating system.
Bytes random_bytes(std::size_t count);

// XChaCha20-Poly1305 with a fresh random nonce: the result is the nonce
// followed by the ciphertext and its tag. `context` is authenticated but
// not stored, so a sealed file cannot be passed off as another.
Result<Bytes> seal(ByteView key, ByteView plaintext, std::string_view context);
// Fails with "decryptionFailed" when the key, context or bytes are wrong.
Result<Bytes> open_sealed(ByteView key, ByteView sealed, std::string_view context);

struct PasswordKdfParameters {
  std::uint64_t operations = 3;
  std::uint64_t memory_bytes = 64ull * 1024 * 1024;

  bool operator==(const PasswordKdfParameters&) const = default;
};

// Argon2id key derivation of a 32-byte key from a password and a 16-byte salt.
Result<Bytes> derive_password_key(std::string_view password, ByteView salt, PasswordKdfParameters parameters);

// Overwrites a buffer so no secret outlives its use.
void wipe(Bytes& bytes);

}  // namespace kit
