/*
 * Encrypts and decrypts byte buffers and turns passwords into keys, all through libsodium. The
 * functions that return a Result first check that the library started and then check input
 * lengths, because libsodium reads keys and salts of fixed size through raw pointers. A key from
 * derive_password_key fits seal, and open_sealed restores what seal made only with the same key
 * and context.
 */
#include "kit/core/crypto.h"

#include <sodium.h>

namespace kit {
namespace {

// sodium_init answers 0 the first time, 1 when already done and -1 on failure. The static keeps
// the first answer, so a failed start is not retried in this process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Error crypto_unavailable() {
  return make_error("cryptoUnavailable", "The system's cryptography library could not be started.");
}

}  // namespace

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  if (sodium_ready()) randombytes_buf(out.data(), out.size());
  return out;
}

void wipe(Bytes& bytes) {
  // sodium_memzero is not optimized away as a plain fill might be. It has to run before clear(),
  // which leaves no size to overwrite.
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  bytes.clear();
}

Result<Bytes> seal(ByteView key, ByteView plaintext, std::string_view context) {
  if (!sodium_ready()) return crypto_unavailable();
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) {
    return make_error("invalidKey", "The encryption key has the wrong length.");
  }
  // The nonce takes 24 bytes and the tag 16, so a 100-byte plaintext gives 140 bytes.
  Bytes out(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plaintext.size() +
            crypto_aead_xchacha20poly1305_ietf_ABYTES);
  randombytes_buf(out.data(), crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  unsigned long long written = 0;
  // The nonce is read from the front of the same buffer the ciphertext goes into, just behind it.
  // The null argument is the secret nonce, which this cipher does not use.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, &written, plaintext.data(), plaintext.size(),
      reinterpret_cast<const unsigned char*>(context.data()), context.size(), nullptr, out.data(), key.data());
  out.resize(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + written);
  return out;
}

Result<Bytes> open_sealed(ByteView key, ByteView sealed, std::string_view context) {
  if (!sodium_ready()) return crypto_unavailable();
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) {
    return make_error("invalidKey", "The encryption key has the wrong length.");
  }
  constexpr auto overhead = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
  // This check also keeps the subtraction below from wrapping around. Exactly 40 bytes pass and
  // stand for an empty plaintext.
  if (sealed.size() < overhead) return make_error("decryptionFailed", "The encrypted data is damaged or the key is wrong.");
  Bytes out(sealed.size() - overhead);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          out.data(), &written, nullptr, sealed.data() + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
          sealed.size() - crypto_aead_xchacha20poly1305_ietf_NPUBBYTES,
          reinterpret_cast<const unsigned char*>(context.data()), context.size(), sealed.data(), key.data()) != 0) {
    return make_error("decryptionFailed", "The encrypted data is damaged or the key is wrong.");
  }
  out.resize(written);
  return out;
}

Result<Bytes> derive_password_key(std::string_view password, ByteView salt, PasswordKdfParameters parameters) {
  if (!sodium_ready()) return crypto_unavailable();
  if (salt.size() != crypto_pwhash_SALTBYTES) return make_error("invalidKey", "The password salt has the wrong length.");
  // The upper limits of 16 passes and 1 GiB bound the time and memory one call can take; the
  // defaults, 3 passes and 64 MiB, lie well inside.
  if (parameters.operations < crypto_pwhash_OPSLIMIT_MIN || parameters.operations > 16 ||
      parameters.memory_bytes < crypto_pwhash_MEMLIMIT_MIN || parameters.memory_bytes > (1ull << 30)) {
    return make_error("invalidKey", "The password parameters are out of range.");
  }
  Bytes key(kSecretKeySize);
  if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt.data(), parameters.operations,
                    static_cast<std::size_t>(parameters.memory_bytes), crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return make_error("outOfMemory", "There was not enough memory to derive the key from the password.");
  }
  return key;
}

}  // namespace kit
