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
#include "skarn-lib/proxy/ssh/ssh_auth.h"

// The cryptography of the SSH transport on OpenSSL's libcrypto: the packet
// ciphers (chacha20-poly1305@openssh.com, aes128/256-gcm@openssh.com), the
// curve25519-sha256 key agreement and key derivation, server host-key
// signature checks and user-key signatures.
namespace skarn::proxy::ssh::crypto {

using Bytes = std::vector<std::uint8_t>;

// The ciphers this transport speaks, in the order OpenSSH's client offers
// them.
inline constexpr std::string_view kCiphers = "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com";
inline constexpr std::string_view kKexAlgorithms = "curve25519-sha256,curve25519-sha256@libssh.org";
inline constexpr std::size_t kTagSize = 16;

// One direction's packet protection. A packet in memory is the 4-byte
// length, then padding length, payload and padding, then room for the tag.
class PacketCipher {
 public:
  virtual ~PacketCipher() = default;
  // The length of every packet (padding length byte to the end of the
  // padding) is a multiple of this.
  virtual std::size_t block_size() const = 0;
  // Encrypts `packet` (4 + body bytes) in place and writes the tag after it.
  virtual void seal(std::uint8_t* packet, std::size_t size, std::uint32_t seq) = 0;
  // The packet length from the first four bytes (not yet authenticated).
  virtual std::uint32_t length(const std::uint8_t* first4, std::uint32_t seq) = 0;
  // Checks the tag after `packet` (4 + body bytes) in constant time, then
  // decrypts the body in place. False when the tag does not match.
  virtual bool open(std::uint8_t* packet, std::size_t size, std::uint32_t seq) = 0;

  // Key bytes (and IV bytes) `name` takes; 0 for an unknown name.
  static std::size_t key_size(std::string_view name);
  static std::size_t iv_size(std::string_view name);
  // The cipher `name` with its derived key and IV; keys are wiped on release.
  static Result<std::unique_ptr<PacketCipher>> create(std::string_view name, std::span<const std::uint8_t> key,
                                                      std::span<const std::uint8_t> iv);
};

Bytes sha256(std::span<const std::uint8_t> data);

// An ephemeral X25519 key pair for one key exchange.
class Curve25519 {
 public:
  static Result<Curve25519> generate();
  Bytes public_key() const;
  // The shared secret with the server's public value, as the unsigned
  // big-endian number the exchange hash and key derivation use.
  Result<Bytes> shared_secret(std::span<const std::uint8_t> peer) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// RFC 4253 7.2: `size` bytes of the key with `letter` ('A'..'F').
// `secret` is the shared secret already encoded as an mpint.
Bytes derive_key(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> exchange_hash, char letter,
                 std::span<const std::uint8_t> session_id, std::size_t size);

// The host-key algorithms whose signatures this transport checks.
bool host_key_algorithm_known(std::string_view name);
// Checks the server's signature of the exchange hash with its host key
// (both in wire format) for `algorithm`.
Result<void> verify_host_signature(std::string_view algorithm, std::span<const std::uint8_t> host_key,
                                   std::span<const std::uint8_t> signature, std::span<const std::uint8_t> hash);

// A loaded user key this transport can sign with (ed25519, ECDSA).
class UserKeySigner {
 public:
  // None when libssh's key is of a type this transport does not sign with.
  static std::shared_ptr<UserKeySigner> from(const SshKey& key);
  const std::string& algorithm() const { return algorithm_; }
  const Bytes& public_blob() const { return public_blob_; }
  // The signature blob (algorithm name and signature) of `data`.
  Result<Bytes> sign(std::span<const std::uint8_t> data) const;

 private:
  std::string algorithm_;
  Bytes public_blob_;
  std::shared_ptr<EVP_PKEY> key_;
  const EVP_MD* digest_ = nullptr;
};

// Zeroes `bytes` in a way the compiler keeps.
void wipe(Bytes& bytes);

}  // namespace skarn::proxy::ssh::crypto
