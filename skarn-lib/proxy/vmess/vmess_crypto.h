#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "skarn-lib/session/socks_addr.h"

// The primitives of the VMess handshake: the nested-HMAC key derivation,
// the user's command key and alter ids, the header checksum, the address
// form (port first) and the AEAD that protects body chunks.
namespace skarn::proxy::vmess {

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

// HMAC-SHA-256 keyed with "VMess AEAD KDF", nested once per label and
// path element (each level an HMAC whose hash is the level below), applied
// to `key`. Callers take its first 16 bytes as a key or 12 as a nonce.
Bytes32 vmess_kdf(std::span<const std::uint8_t> key, std::string_view label,
                  std::initializer_list<std::span<const std::uint8_t>> path = {});

// MD5(user id || "c48619fe-8f02-49e0-b9e9-edf763e17e21").
Bytes16 command_key(const Bytes16& user_id);
// alter id 1 = MD5(user id || salt), k+1 = MD5(alter id k || salt).
std::vector<Bytes16> alter_ids(const Bytes16& user_id, std::uint16_t count);

// FNV-1a, 32 bits.
std::uint32_t fnv1a32(std::span<const std::uint8_t> data);
// CRC-32 (IEEE 802.3, reflected 0xEDB88320).
std::uint32_t crc32_ieee(std::span<const std::uint8_t> data);

// Appends port (big-endian), then 0x01 + IPv4, 0x02 + length + name, or
// 0x03 + IPv6.
void write_vmess_address(const session::SocksAddr& destination, std::vector<std::uint8_t>& out);

// AES-128 on one block, no chaining.
Bytes16 aes128_encrypt_block(std::span<const std::uint8_t> key, const Bytes16& block);
// AES-128-CFB over `data` in place.
void aes128_cfb(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, std::span<std::uint8_t> data,
                bool encrypt);

// The chunk protections of the body.
enum class Security : std::uint8_t { Aes128Gcm = 3, Chacha20Poly1305 = 4, None = 5 };

// One direction's AEAD with a reusable context: seals or opens in place
// under a 12-byte nonce, 16-byte tag after the data, no associated data.
class ChunkAead {
 public:
  static constexpr std::size_t kTagSize = 16;
  // `body_key` is the 16-byte body key; ChaCha20-Poly1305 expands it to
  // MD5(key) || MD5(MD5(key)).
  ChunkAead(Security security, std::span<const std::uint8_t> body_key);
  ~ChunkAead();
  ChunkAead(const ChunkAead&) = delete;
  ChunkAead& operator=(const ChunkAead&) = delete;

  // data[0..n) becomes ciphertext; the tag goes to data[n..n+16).
  void seal(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n);
  // sealed[0..n) holds ciphertext and tag (n >= 16); false on a bad tag.
  bool open(const std::uint8_t* nonce, std::uint8_t* sealed, std::size_t n);

 private:
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

}  // namespace skarn::proxy::vmess
