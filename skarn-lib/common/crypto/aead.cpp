/*
 * Seals and opens messages with AES-128-GCM and ChaCha20-Poly1305 through OpenSSL's EVP interface.
 * A sealed message is the ciphertext, as long as the plaintext, followed by the tag; opening
 * splits it at the same place and returns the plaintext only after the tag has matched. AES goes
 * through a cipher object that holds its own copy of the key, with one-shot wrappers on top, while
 * ChaCha takes the key on every call. Each operation creates its own context, so calls share no
 * cipher state.
 */
#include "skarn-lib/common/crypto/aead.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace skarn::crypto {
namespace {

// Lets CtxPtr release the context on every return path, early errors included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

SkarnError aead_error(const char* what) { return SkarnError::crypto(what); }

}  // namespace

// Copies the whole span without looking at its length; aes_gcm_cipher() makes that check before it
// constructs the object.
AesGcmCipher::AesGcmCipher(std::span<const uint8_t> key) {
  std::copy(key.begin(), key.end(), key_.begin());
}

Result<AesGcmCipher> aes_gcm_cipher(std::span<const uint8_t> key) {
  if (key.size() != AesGcmCipher::kKeySize) return aead_error("invalid key length");
  return AesGcmCipher(key);
}

// A nonce must never repeat under one key, or GCM loses both secrecy and authenticity. No used
// nonces are remembered here, so choosing fresh ones is up to the caller.
Result<std::vector<uint8_t>> AesGcmCipher::seal(std::span<const uint8_t> nonce,
                                                std::span<const uint8_t> plaintext,
                                                std::span<const uint8_t> aad) const {
  if (nonce.size() != kNonceSize) return aead_error("invalid nonce length");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return aead_error("aead::Error");
  // For a 5-byte plaintext the ciphertext fills offsets 0 to 4 and the tag starts at offset 5.
  std::vector<uint8_t> out(plaintext.size() + kTagSize);
  int len = 0;
  // No nonce length is set on the context, so OpenSSL's GCM default of 12 bytes applies.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key_.data(), nonce.data()) == 1;
  if (ok && !aad.empty()) {
    // A null output marks the input as associated data: it is covered by the tag but not written
    // out. It has to go in before the plaintext.
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  }
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                           static_cast<int>(plaintext.size())) == 1;
  }
  // GCM has no padding, so this adds no bytes to the output; it completes the tag, which can be
  // read only afterwards.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                 out.data() + plaintext.size()) == 1;
  if (!ok) return aead_error("aead::Error");
  return out;
}

Result<std::vector<uint8_t>> AesGcmCipher::open(std::span<const uint8_t> nonce,
                                                std::span<const uint8_t> sealed,
                                                std::span<const uint8_t> aad) const {
  if (nonce.size() != kNonceSize) return aead_error("invalid nonce length");
  // Keeps the subtraction below from wrapping. Input of exactly the tag's size passes and stands
  // for an empty plaintext.
  if (sealed.size() < kTagSize) return aead_error("aead::Error");
  const size_t body = sealed.size() - kTagSize;
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return aead_error("aead::Error");
  std::vector<uint8_t> out(body);
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  std::array<uint8_t, kTagSize> tag{};
  std::copy(sealed.begin() + body, sealed.end(), tag.begin());
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key_.data(), nonce.data()) == 1;
  if (ok && !aad.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  }
  if (ok && body > 0) {
    // From here until the final call succeeds, the buffer holds plaintext that is not yet
    // authenticated and must not leave this method.
    ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) == 1;
  }
  // The expected tag must be set before the final call, which compares it with the computed one
  // and fails on a mismatch.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + body, &len) == 1;
  // A wrong tag gives the same error as a failed library call, and the decrypted bytes are dropped
  // with the buffer.
  if (!ok) return aead_error("aead::Error");
  return out;
}

Result<std::vector<uint8_t>> aead_encrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                          std::span<const uint8_t> plaintext,
                                          std::span<const uint8_t> aad) {
  SKARN_TRY(auto cipher, aes_gcm_cipher(key));
  return cipher.seal(nonce, plaintext, aad);
}

// Passes empty associated data, so a message that aead_encrypt() sealed with a non-empty one fails
// the tag check here.
Result<std::vector<uint8_t>> aead_decrypt(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                          std::span<const uint8_t> sealed) {
  SKARN_TRY(auto cipher, aes_gcm_cipher(key));
  if (sealed.size() < AesGcmCipher::kTagSize) return aead_error("aead::Error");
  return cipher.open(nonce, sealed, {});
}

// Same layout and step order as the AES seal, and the same rule on nonces. With no cipher object
// in between, the key length is checked on each call.
Result<std::vector<uint8_t>> chacha20_poly1305_seal(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                                    std::span<const uint8_t> plaintext,
                                                    std::span<const uint8_t> aad) {
  if (key.size() != kChaChaKeySize) return aead_error("invalid key length");
  if (nonce.size() != kChaChaNonceSize) return aead_error("invalid nonce length");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return aead_error("aead::Error");
  std::vector<uint8_t> out(plaintext.size() + kChaChaTagSize);
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1;
  // Empty input counts as success and skips the update; after a failed step, the rest are skipped.
  ok = ok && (aad.empty() ||
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
  ok = ok && (plaintext.empty() || EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                                                     static_cast<int>(plaintext.size())) == 1);
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out.data() + plaintext.size(), &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kChaChaTagSize,
                                 out.data() + plaintext.size()) == 1;
  if (!ok) return aead_error("aead::Error");
  return out;
}

Result<std::vector<uint8_t>> chacha20_poly1305_open(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                                    std::span<const uint8_t> sealed,
                                                    std::span<const uint8_t> aad) {
  if (key.size() != kChaChaKeySize) return aead_error("invalid key length");
  if (nonce.size() != kChaChaNonceSize) return aead_error("invalid nonce length");
  // Must come before the body length is computed, which would otherwise wrap for short input.
  if (sealed.size() < kChaChaTagSize) return aead_error("aead::Error");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return aead_error("aead::Error");
  const size_t body = sealed.size() - kChaChaTagSize;
  std::vector<uint8_t> out(body);
  std::array<uint8_t, kChaChaTagSize> tag{};
  std::copy(sealed.begin() + body, sealed.end(), tag.begin());
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1;
  ok = ok && (aad.empty() ||
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
  // With an empty body nothing is decrypted, yet the final call still verifies the tag over the
  // associated data.
  ok = ok && (body == 0 ||
              EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) == 1);
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kChaChaTagSize, tag.data()) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + body, &len) == 1;
  if (!ok) return aead_error("aead::Error");
  return out;
}

}  // namespace skarn::crypto
