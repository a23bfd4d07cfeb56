#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

// The primitives of the WireGuard handshake and transport: BLAKE2s hashing,
// keyed BLAKE2s and HMAC-BLAKE2s, the handshake's KDF chain, X25519 and the
// two AEADs (ChaCha20-Poly1305 with the counter nonce, XChaCha20-Poly1305
// for cookies). Everything works on fixed-size arrays and caller buffers.
namespace skarn::proxy::wireguard {

using Key32 = std::array<uint8_t, 32>;
using Mac16 = std::array<uint8_t, 16>;
using Bytes = std::span<const uint8_t>;

inline constexpr size_t kAeadTagSize = 16;

// BLAKE2s-256 over the concatenation of the parts.
Key32 blake2s_hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte digest (the handshake's MAC).
Mac16 blake2s_mac(Bytes key, Bytes data);
// HMAC with BLAKE2s-256.
Key32 hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts);
// KDF_n of the handshake: n outputs from chaining key `key` and `input`.
void noise_kdf(const Key32& key, Bytes input, Key32* out1, Key32* out2 = nullptr,
               Key32* out3 = nullptr);

// X25519. A private key is clamped as the function demands; false when the
// shared point is all zero (a low-order public key).
Key32 x25519_public_key(const Key32& private_key);
bool x25519(const Key32& private_key, const Key32& public_key, Key32& shared);
Key32 random_private_key();

// One-shot ChaCha20-Poly1305 with the 64-bit little-endian counter nonce.
// out holds plain.size() + 16 bytes; in and out may be the same buffer.
void aead_seal(const Key32& key, uint64_t counter, Bytes plain, Bytes aad, uint8_t* out);
// out holds sealed.size() - 16 bytes; false on a tag mismatch.
bool aead_open(const Key32& key, uint64_t counter, Bytes sealed, Bytes aad, uint8_t* out);

// XChaCha20-Poly1305 (cookie replies).
void xaead_seal(const Key32& key, std::span<const uint8_t, 24> nonce, Bytes plain, Bytes aad, uint8_t* out);
bool xaead_open(const Key32& key, std::span<const uint8_t, 24> nonce, Bytes sealed, Bytes aad, uint8_t* out);

// A transport key with its cipher context kept ready: sealing and opening
// a data packet set only the nonce.
class TransportCipher {
 public:
  explicit TransportCipher(const Key32& key);
  ~TransportCipher();
  TransportCipher(const TransportCipher&) = delete;
  TransportCipher& operator=(const TransportCipher&) = delete;

  void seal(uint64_t counter, Bytes plain, uint8_t* out);
  bool open(uint64_t counter, Bytes sealed, uint8_t* out);

 private:
  struct Contexts;
  std::unique_ptr<Contexts> ctx_;
};

// Overwrites the key material.
void wipe(std::span<uint8_t> bytes);

}  // namespace skarn::proxy::wireguard
