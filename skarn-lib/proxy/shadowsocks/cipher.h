#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"

// The Shadowsocks ciphers: which method names are accepted, the key the
// password gives, the per-connection subkey a salt gives, and one direction
// of AEAD sealing or opening with the protocol's little-endian nonce counter.
namespace skarn::proxy::shadowsocks {

enum class CipherKind {
  Rc4Md5,
  Aes128Gcm,
  Aes256Gcm,
  Chacha20IetfPoly1305,
  XChacha20IetfPoly1305,
};

struct CipherSpec {
  CipherKind kind;
  std::size_t key_size;    // master key and subkey length
  std::size_t salt_size;   // salt (AEAD) or IV (stream cipher) length
  std::size_t nonce_size;  // AEAD nonce length; 0 for the stream cipher
  bool aead() const { return nonce_size != 0; }
};

inline constexpr std::size_t kTagSize = 16;
// The largest payload of one AEAD chunk.
inline constexpr std::size_t kMaxChunkPayload = 0x3FFF;

// The exact, case-sensitive method names; anything else fails with
// "unsupported cipher".
Result<CipherSpec> cipher_spec(std::string_view method);

// The protocol's MD5 key stretching of the password text (each block is
// MD5 of the previous block and the password).
std::vector<std::uint8_t> password_key(std::string_view password, std::size_t size);

// HKDF-SHA1 of the master key with the salt and the info "ss-subkey".
std::vector<std::uint8_t> session_subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt);

// Cryptographically random bytes.
void random_fill(std::span<std::uint8_t> out);

// One direction of an AEAD session: each seal or open uses the current
// nonce and then increments it. Not copyable; movable.
class AeadCipher {
 public:
  AeadCipher(const CipherSpec& spec, std::span<const std::uint8_t> subkey);
  ~AeadCipher();
  AeadCipher(AeadCipher&& other) noexcept;
  AeadCipher& operator=(AeadCipher&& other) noexcept;
  AeadCipher(const AeadCipher&) = delete;
  AeadCipher& operator=(const AeadCipher&) = delete;

  // Encrypts `plain` into `out` (plain.size() + kTagSize bytes; may be the
  // same memory as `plain`).
  void seal(std::span<const std::uint8_t> plain, std::uint8_t* out);
  // Checks the trailing tag of `sealed` and writes sealed.size() - kTagSize
  // plaintext bytes to `out` (may alias `sealed`). False on a bad tag or a
  // buffer shorter than a tag.
  bool open(std::span<const std::uint8_t> sealed, std::uint8_t* out);

 private:
  void next_nonce();
  CipherSpec spec_;
  std::vector<std::uint8_t> key_;
  std::vector<std::uint8_t> nonce_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// RC4 keyed with MD5(key || iv), the stream cipher's per-connection state
// for one direction.
class Rc4 {
 public:
  Rc4(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv);
  // XORs the key stream into `data` in place.
  void apply(std::span<std::uint8_t> data);

 private:
  std::uint8_t s_[256];
  std::uint8_t i_ = 0, j_ = 0;
};

}  // namespace skarn::proxy::shadowsocks
