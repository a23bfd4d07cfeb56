#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "skarn-lib/common/result.h"

namespace skarn::crypto {

// An AES-128-GCM key ready for sealing and opening. Made only from a key of
// exactly 16 bytes.
class AesGcmCipher {
 public:
  static constexpr size_t kKeySize = 16;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // Ciphertext followed by the 16-byte tag.
  Result<std::vector<uint8_t>> seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext,
                                    std::span<const uint8_t> aad) const;
  // Checks the trailing tag and returns the plaintext.
  Result<std::vector<uint8_t>> open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                                    std::span<const uint8_t> aad) const;

 private:
  friend Result<AesGcmCipher> aes_gcm_cipher(std::span<const uint8_t> key);
  explicit AesGcmCipher(std::span<const uint8_t> key);
  std::array<uint8_t, kKeySize> key_{};
};

// Fails with "invalid key length" unless the key is 16 bytes.
Result<AesGcmCipher> aes_gcm_cipher(std::span<const uint8_t> key);

// Seals the plaintext binding 16 bytes of associated data; the result is
// always 16 bytes longer than the plaintext.
Result<std::vector<uint8_t>> aead_encrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                          std::span<const uint8_t> plaintext,
                                          std::span<const uint8_t> aad);
// Opens sealed bytes with empty associated data (the framing's peers never
// bind any on this side). Shorter than a tag or a tag mismatch fails.
Result<std::vector<uint8_t>> aead_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                          std::span<const uint8_t> sealed);

// ChaCha20-Poly1305 (RFC 8439): a 32-byte key, a 12-byte nonce, a 16-byte
// tag after the ciphertext. Opening fails on any tag mismatch.
inline constexpr size_t kChaChaKeySize = 32;
inline constexpr size_t kChaChaNonceSize = 12;
inline constexpr size_t kChaChaTagSize = 16;
Result<std::vector<uint8_t>> chacha20_poly1305_seal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                                    std::span<const uint8_t> plaintext,
                                                    std::span<const uint8_t> aad);
Result<std::vector<uint8_t>> chacha20_poly1305_open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                                    std::span<const uint8_t> sealed,
                                                    std::span<const uint8_t> aad);

}  // namespace skarn::crypto
