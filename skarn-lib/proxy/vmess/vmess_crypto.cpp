/*
 * Implements the hashing, checksum, address and cipher steps that the VMess request and body are
 * built from. The free functions keep no state: vmess_kdf runs on the recursive nested_hash, while
 * command_key and alter_ids share md5_of. ChunkAead is the exception, holding two OpenSSL contexts
 * that are keyed once in the constructor and given a new nonce on each call. A cipher failure
 * while producing output aborts the process, whereas ChunkAead::open returns false, because what
 * it reads comes from the peer.
 */
#include "skarn-lib/proxy/vmess/vmess_crypto.h"

#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>

#include "skarn-lib/common/utils/digest.h"

namespace skarn::proxy::vmess {
namespace {

constexpr std::string_view kKdfRoot = "VMess AEAD KDF";
// Hashed as its 36 text characters, dashes included, not as the sixteen bytes of a parsed UUID.
// The same holds for the salt below.
constexpr std::string_view kCommandKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kAlterIdSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
// The block size of SHA-256. Each nested level pads its key to this size, as HMAC demands of the
// hash beneath it.
constexpr std::size_t kHmacBlock = 64;

using ByteVec = std::vector<std::uint8_t>;

// The hash of level `level` over `msg`: level 0 is HMAC-SHA-256 with the
// root key; level k is HMAC keyed with keys[k-1] whose hash is level k-1.
Bytes32 nested_hash(std::span<const ByteVec> keys, std::size_t level, std::span<const std::uint8_t> msg) {
  Bytes32 out{};
  // Each level above calls the one below twice, so the work doubles per level: a label with two
  // path elements is level 3 and ends in eight HMAC calls here. A key longer than a block adds a
  // third call.
  if (level == 0) {
    unsigned int len = 0;
    HMAC(EVP_sha256(), kKdfRoot.data(), static_cast<int>(kKdfRoot.size()), msg.data(), msg.size(), out.data(), &len);
    return out;
  }
  ByteVec key = keys[level - 1];
  // HMAC shortens an overlong key with its own hash, which at this level is the level below and
  // not plain SHA-256.
  if (key.size() > kHmacBlock) {
    const auto digest = nested_hash(keys, level - 1, key);
    key.assign(digest.begin(), digest.end());
  }
  key.resize(kHmacBlock, 0);
  ByteVec inner(kHmacBlock + msg.size());
  for (std::size_t i = 0; i < kHmacBlock; ++i) inner[i] = key[i] ^ 0x36;
  std::memcpy(inner.data() + kHmacBlock, msg.data(), msg.size());
  const Bytes32 inner_hash = nested_hash(keys, level - 1, inner);
  ByteVec outer(kHmacBlock + inner_hash.size());
  for (std::size_t i = 0; i < kHmacBlock; ++i) outer[i] = key[i] ^ 0x5C;
  std::memcpy(outer.data() + kHmacBlock, inner_hash.data(), inner_hash.size());
  return nested_hash(keys, level - 1, outer);
}

Bytes16 md5_of(std::span<const std::uint8_t> a, std::string_view b) {
  ByteVec input(a.begin(), a.end());
  input.insert(input.end(), b.begin(), b.end());
  return utils::md5(std::span<const std::uint8_t>(input));
}

}  // namespace

Bytes32 vmess_kdf(std::span<const std::uint8_t> key, std::string_view label,
                  std::initializer_list<std::span<const std::uint8_t>> path) {
  std::vector<ByteVec> keys;
  // The label goes first and so keys level 1, right above the root; the last path element keys the
  // outermost level. Changing the order changes each derived key. The argument `key` is the
  // message being hashed.
  keys.emplace_back(label.begin(), label.end());
  for (const auto& element : path) keys.emplace_back(element.begin(), element.end());
  return nested_hash(keys, keys.size(), key);
}

Bytes16 command_key(const Bytes16& user_id) { return md5_of(user_id, kCommandKeySalt); }

std::vector<Bytes16> alter_ids(const Bytes16& user_id, std::uint16_t count) {
  std::vector<Bytes16> ids;
  ids.reserve(count);
  Bytes16 prev = user_id;
  // Each id is hashed from the one before, so the k-th cannot be had without the earlier ones. A
  // count of 0 gives an empty list.
  for (std::uint16_t i = 0; i < count; ++i) {
    prev = md5_of(prev, kAlterIdSalt);
    ids.push_back(prev);
  }
  return ids;
}

std::uint32_t fnv1a32(std::span<const std::uint8_t> data) {
  std::uint32_t h = 0x811C9DC5u;
  for (const std::uint8_t b : data) {
    // The XOR comes before the multiplication; that order is what makes this FNV-1a and not FNV-1.
    // The product wraps modulo 2^32 on purpose, and empty input returns the start value.
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

std::uint32_t crc32_ieee(std::span<const std::uint8_t> data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const std::uint8_t b : data) {
    crc ^= b;
    // Subtracting the low bit from zero gives all ones or zero, so the polynomial is applied only
    // when the bit shifted out was 1, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void write_vmess_address(const session::SocksAddr& destination, std::vector<std::uint8_t>& out) {
  const std::uint16_t port = destination.port();
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port));
  // Tested first because ip() is dereferenced below and applies only to a destination that is not
  // a domain. For "a" on port 80 the output is 00 50 02 01 61.
  if (const auto* d = destination.domain()) {
    out.push_back(0x02);
    // The length is a single byte, so a name must not exceed 255 bytes.
    out.push_back(static_cast<std::uint8_t>(d->name.size()));
    out.insert(out.end(), d->name.begin(), d->name.end());
    return;
  }
  const auto& address = destination.ip()->ip;
  if (address.is_v4()) {
    out.push_back(0x01);
    const auto bytes = address.to_v4().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else {
    out.push_back(0x03);
    const auto bytes = address.to_v6().to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
}

// `key` must hold at least 16 bytes, since only its pointer reaches OpenSSL. With padding off, the
// one update yields the full block and no final call is needed.
Bytes16 aes128_encrypt_block(std::span<const std::uint8_t> key, const Bytes16& block) {
  Bytes16 out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &len, block.data(), 16) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) std::abort();
  return out;
}

void aes128_cfb(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv, std::span<std::uint8_t> data,
                bool encrypt) {
  // CFB gives as many bytes as it takes, which is why `data` can be overwritten in place without
  // padding. The key and the IV must each hold 16 bytes.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  const bool ok = ctx &&
                  EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) std::abort();
}

ChunkAead::ChunkAead(Security security, std::span<const std::uint8_t> body_key) {
  // Only the two AEAD values belong here. Security::None has no cipher, and a caller such as
  // ResponseWriter creates no ChunkAead for it.
  const EVP_CIPHER* cipher = security == Security::Aes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
  std::vector<std::uint8_t> key(body_key.begin(), body_key.end());
  // ChaCha20-Poly1305 takes a 32-byte key, so two 16-byte digests are joined; AES-128-GCM uses the
  // body key as it is.
  if (security == Security::Chacha20Poly1305) {
    const auto first = utils::md5(body_key);
    const auto second = utils::md5(std::span<const std::uint8_t>(first));
    key.assign(first.begin(), first.end());
    key.insert(key.end(), second.begin(), second.end());
  }
  enc_ = EVP_CIPHER_CTX_new();
  dec_ = EVP_CIPHER_CTX_new();
  // Only a broken OpenSSL fails here; a connection without its cipher
  // must not go on.
  if (!enc_ || !dec_ || EVP_EncryptInit_ex(enc_, cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, cipher, nullptr, key.data(), nullptr) != 1)
    std::abort();
}

ChunkAead::~ChunkAead() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

void ChunkAead::seal(const std::uint8_t* nonce, std::uint8_t* data, std::size_t n) {
  int len = 0;
  // Null for cipher and key keeps those set in the constructor and replaces only the nonce. The
  // caller must never repeat a nonce under one key, and needs 16 bytes of room after the data for
  // the tag.
  if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(enc_, data, &len, data, static_cast<int>(n)) != 1 ||
      EVP_EncryptFinal_ex(enc_, data + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, data + n) != 1)
    std::abort();
}

bool ChunkAead::open(const std::uint8_t* nonce, std::uint8_t* sealed, std::size_t n) {
  // Without this check the subtraction below would wrap around to a huge length. Exactly 16 bytes
  // is allowed and means an empty chunk.
  if (n < kTagSize) return false;
  const std::size_t body = n - kTagSize;
  int len = 0;
  if (EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagSize, sealed + body) != 1) return false;
  // Overwrites the buffer with plaintext before the tag has been compared, which happens in the
  // final call. After a false result the contents must be thrown away.
  if (EVP_DecryptUpdate(dec_, sealed, &len, sealed, static_cast<int>(body)) != 1) return false;
  return EVP_DecryptFinal_ex(dec_, sealed + len, &len) == 1;
}

}  // namespace skarn::proxy::vmess
