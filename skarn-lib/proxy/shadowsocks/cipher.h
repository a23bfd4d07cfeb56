#pragma once

#include <openssl/evp.h>

#include <array>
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
  // The 2022 edition: raw keys, BLAKE3 subkeys, timestamped headers.
  Aes128Gcm2022,
  Aes256Gcm2022,
  Chacha20Poly1305_2022,
};

struct CipherSpec {
  CipherKind kind;
  std::size_t key_size;    // master key and subkey length
  std::size_t salt_size;   // salt (AEAD) or IV (stream cipher) length
  std::size_t nonce_size;  // AEAD nonce length; 0 for the stream cipher
  bool aead() const { return nonce_size != 0; }
  bool edition2022() const {
    return kind == CipherKind::Aes128Gcm2022 || kind == CipherKind::Aes256Gcm2022 ||
           kind == CipherKind::Chacha20Poly1305_2022;
  }
  // The largest payload of one chunk.
  std::size_t max_chunk() const { return edition2022() ? 0xFFFF : 0x3FFF; }
};

inline constexpr std::size_t kTagSize = 16;
// The largest payload of one AEAD chunk.
inline constexpr std::size_t kMaxChunkPayload = 0x3FFF;

// The exact, case-sensitive method names; anything else fails with
// "unsupported cipher".
Result<CipherSpec> cipher_spec(std::string_view method);

// The keys a password gives: the key itself, and for the 2022 AES ciphers
// the identity keys that precede it ("ipsk:...:key"), in order.
struct KeyMaterial {
  std::vector<std::uint8_t> key;
  std::vector<std::vector<std::uint8_t>> identity_keys;
};
// Classic ciphers derive the key from the password text. The 2022 ciphers
// take Base64 keys of exactly key_size bytes: a part that does not decode
// fails with "invalid base64 key: <error>", a wrong size with "invalid key
// length: <n>", identity keys on the ChaCha20 edition with "identity keys
// are not supported by this cipher".
Result<KeyMaterial> key_material(const CipherSpec& spec, std::string_view password);

// The per-connection (or per-UDP-session) subkey of `key` and `salt`: HKDF
// for the classic AEAD ciphers, BLAKE3 key derivation for the 2022 ones.
std::vector<std::uint8_t> subkey_for(const CipherSpec& spec, std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> salt);

// The 2022 identity header of a key: the first 16 bytes of its BLAKE3 hash.
using UserIdentity = std::array<std::uint8_t, 16>;
UserIdentity user_identity(std::span<const std::uint8_t> key);
// One 16-byte block of the identity header: `block` encrypted (or
// decrypted) with AES under the identity subkey of `identity_key` and
// `salt`.
UserIdentity identity_block(std::span<const std::uint8_t> identity_key, std::span<const std::uint8_t> salt,
                            const UserIdentity& block, bool encrypt);
// How far a 2022 header's timestamp may be from our clock, in seconds.
inline constexpr std::int64_t kTimestampWindow = 30;
// Seconds since the Unix epoch, as the 2022 headers carry them.
std::int64_t unix_seconds();
// Whether a peer's timestamp lies within kTimestampWindow of our clock.
bool timestamp_fits(std::uint64_t stamp);
// The 2022 headers' big-endian integers of `bytes` bytes.
void append_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes);
std::uint64_t read_be(const std::uint8_t* p, int bytes);

// One AES block (the key's length picks AES-128 or AES-256), in place.
void aes_block(std::span<const std::uint8_t> key, std::span<std::uint8_t, 16> block, bool encrypt);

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
  // Replaces the counter nonce (a UDP packet's own nonce).
  void set_nonce(std::span<const std::uint8_t> nonce);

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
