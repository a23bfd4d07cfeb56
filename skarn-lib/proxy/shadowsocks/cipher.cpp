/*
 * Turns a method name and a password into cipher state for one connection or packet. The name
 * gives a spec whose sizes drive the rest: the password becomes a master key, and that key with a
 * salt becomes the subkey an AeadCipher is built from, while Rc4 hashes its key and IV itself.
 * Both ciphers hold state that moves on as data passes, so the two ends must process the same data
 * in the same order. Bad names and passwords come back as an error Result, but a failure in key
 * setup, encryption or random bytes aborts the process.
 */
#include "skarn-lib/proxy/shadowsocks/cipher.h"

#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/encoding/blake3.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/utils/digest.h"

namespace skarn::proxy::shadowsocks {

Result<CipherSpec> cipher_spec(std::string_view method) {
  // The numbers are key, salt and nonce sizes in bytes. A nonce size of 0 is what makes aead()
  // false, so an AEAD method must have a nonzero one.
  if (method == "rc4-md5") return CipherSpec{CipherKind::Rc4Md5, 16, 16, 0};
  if (method == "aes-128-gcm") return CipherSpec{CipherKind::Aes128Gcm, 16, 16, 12};
  if (method == "aes-256-gcm") return CipherSpec{CipherKind::Aes256Gcm, 32, 32, 12};
  if (method == "chacha20-ietf-poly1305") return CipherSpec{CipherKind::Chacha20IetfPoly1305, 32, 32, 12};
  if (method == "xchacha20-ietf-poly1305") return CipherSpec{CipherKind::XChacha20IetfPoly1305, 32, 32, 24};
  if (method == "2022-blake3-aes-128-gcm") return CipherSpec{CipherKind::Aes128Gcm2022, 16, 16, 12};
  if (method == "2022-blake3-aes-256-gcm") return CipherSpec{CipherKind::Aes256Gcm2022, 32, 32, 12};
  if (method == "2022-blake3-chacha20-ietf-poly1305") return CipherSpec{CipherKind::Chacha20Poly1305_2022, 32, 32, 12};
  return io_error(IoKind::InvalidInput, "unsupported cipher");
}

Result<KeyMaterial> key_material(const CipherSpec& spec, std::string_view password) {
  KeyMaterial out;
  if (!spec.edition2022()) {
    out.key = password_key(password, spec.key_size);
    return out;
  }
  std::vector<std::vector<std::uint8_t>> keys;
  // Each pass takes one part between colons. The exit test comes after push_back, so `keys` has at
  // least one entry when back() is used below.
  for (std::size_t start = 0;;) {
    const std::size_t colon = password.find(':', start);
    const auto part = password.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    auto decoded = encoding::decode_base64(part);
    if (!decoded.ok()) return io_error(IoKind::InvalidInput, "invalid base64 key: " + decoded.error().display());
    if (decoded->size() != spec.key_size)
      return io_error(IoKind::InvalidInput, "invalid key length: " + std::to_string(decoded->size()));
    keys.push_back(std::move(decoded).value());
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (keys.size() > 1 && spec.kind == CipherKind::Chacha20Poly1305_2022)
    return io_error(IoKind::InvalidInput, "identity keys are not supported by this cipher");
  // The last part is the key itself. Popping the moved-out slot leaves the earlier parts in order:
  // "A:B:C" gives key C and identity keys A, B.
  out.key = std::move(keys.back());
  keys.pop_back();
  out.identity_keys = std::move(keys);
  return out;
}

std::vector<std::uint8_t> subkey_for(const CipherSpec& spec, std::span<const std::uint8_t> key,
                                     std::span<const std::uint8_t> salt) {
  if (!spec.edition2022()) return session_subkey(key, salt);
  // Key first, then salt. The order and the context string both feed the derivation, so changing
  // either gives a subkey the peer does not share.
  std::vector<std::uint8_t> material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  std::vector<std::uint8_t> out(key.size());
  encoding::blake3_derive_key("shadowsocks 2022 session subkey", material, out);
  return out;
}

UserIdentity user_identity(std::span<const std::uint8_t> key) {
  const auto digest = encoding::blake3_hash(key);
  UserIdentity out;
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool timestamp_fits(std::uint64_t stamp) {
  // Signed arithmetic lets a stamp behind the clock give a negative difference instead of
  // wrapping. Both bounds are included: at clock 1000, stamps 970 to 1030 pass and 969 fails.
  const std::int64_t diff = static_cast<std::int64_t>(stamp) - unix_seconds();
  return diff >= -kTimestampWindow && diff <= kTimestampWindow;
}

void append_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  // Writes the highest byte first: 0x1234 with `bytes` 2 appends 0x12, 0x34. Bits above the
  // requested width are dropped, and `bytes` may be at most 8 because a larger shift is undefined.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint64_t read_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  // The inverse of append_be. The caller must make sure that `bytes` bytes are readable at `p`.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

void aes_block(std::span<const std::uint8_t> key, std::span<std::uint8_t, 16> block, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // A length other than 16 selects AES-256, which reads 32 key bytes, so callers must pass 16 or
  // 32.
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  int len = 0;
  const bool ok = ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_CipherUpdate(ctx, block.data(), &len, block.data(), 16) == 1 && len == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) std::abort();
}

UserIdentity identity_block(std::span<const std::uint8_t> identity_key, std::span<const std::uint8_t> salt,
                            const UserIdentity& block, bool encrypt) {
  // Same layout as in subkey_for but with another context string, so the same key and salt still
  // give a different subkey here.
  std::vector<std::uint8_t> material(identity_key.begin(), identity_key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  std::vector<std::uint8_t> subkey(identity_key.size());
  encoding::blake3_derive_key("shadowsocks 2022 identity subkey", material, subkey);
  UserIdentity out = block;
  aes_block(subkey, out, encrypt);
  return out;
}

std::vector<std::uint8_t> password_key(std::string_view password, std::size_t size) {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> block;
  // `block` starts empty, so the first round hashes the password alone. For size 32 there are two
  // rounds: D1 = MD5(password), D2 = MD5(D1 + password), and the key is D1 followed by D2. A
  // 16-byte key is therefore a prefix of the 32-byte one.
  while (key.size() < size) {
    std::vector<std::uint8_t> input(block);
    input.insert(input.end(), password.begin(), password.end());
    const auto digest = utils::md5(std::span<const std::uint8_t>(input));
    block.assign(digest.begin(), digest.end());
    key.insert(key.end(), block.begin(), block.end());
  }
  // Whole 16-byte digests were appended, so this cuts the surplus when `size` is not a multiple of
  // 16.
  key.resize(size);
  return key;
}

std::vector<std::uint8_t> session_subkey(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt) {
  std::vector<std::uint8_t> out(key.size());
  static constexpr std::string_view kInfo = "ss-subkey";
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t len = out.size();
  // The init call has to come before the parameters, and the parameters before the derive. The
  // chain stops at the first failure, including a null context.
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha1()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, key.data(), static_cast<int>(key.size())) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(kInfo.data()),
                                              static_cast<int>(kInfo.size())) > 0 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) > 0;
  EVP_PKEY_CTX_free(ctx);
  // HKDF with SHA-1 over in-memory inputs only fails when OpenSSL itself is
  // broken; a zero key would silently weaken every connection, so stop.
  if (!ok) std::abort();
  return out;
}

void random_fill(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

namespace {

// The 2022 kinds share the OpenSSL cipher of their classic twins and differ in how the subkey is
// made. Null means OpenSSL is not used: XChaCha20 goes through libsodium in seal and open.
const EVP_CIPHER* evp_cipher(CipherKind kind) {
  switch (kind) {
    case CipherKind::Aes128Gcm:
    case CipherKind::Aes128Gcm2022: return EVP_aes_128_gcm();
    case CipherKind::Aes256Gcm:
    case CipherKind::Aes256Gcm2022: return EVP_aes_256_gcm();
    case CipherKind::Chacha20IetfPoly1305:
    case CipherKind::Chacha20Poly1305_2022: return EVP_chacha20_poly1305();
    default: return nullptr;
  }
}

}  // namespace

AeadCipher::AeadCipher(const CipherSpec& spec, std::span<const std::uint8_t> subkey)
    : spec_(spec), key_(subkey.begin(), subkey.end()), nonce_(spec.nonce_size, 0) {
  // The cipher and key are set once here; seal and open later pass only a nonce, and OpenSSL keeps
  // the rest. Its default nonce length for these ciphers is 12 bytes, matching the specs.
  if (const EVP_CIPHER* cipher = evp_cipher(spec.kind)) {
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    if (!enc_ || !dec_ || EVP_EncryptInit_ex(enc_, cipher, nullptr, key_.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(dec_, cipher, nullptr, key_.data(), nullptr) != 1)
      std::abort();
  }
}

AeadCipher::~AeadCipher() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

AeadCipher::AeadCipher(AeadCipher&& other) noexcept
    : spec_(other.spec_), key_(std::move(other.key_)), nonce_(std::move(other.nonce_)),
      enc_(std::exchange(other.enc_, nullptr)), dec_(std::exchange(other.dec_, nullptr)) {}

// Swapping hands the old contexts to `other`, whose destructor frees them, and makes
// self-assignment harmless.
AeadCipher& AeadCipher::operator=(AeadCipher&& other) noexcept {
  std::swap(spec_, other.spec_);
  std::swap(key_, other.key_);
  std::swap(nonce_, other.nonce_);
  std::swap(enc_, other.enc_);
  std::swap(dec_, other.dec_);
  return *this;
}

void AeadCipher::next_nonce() {
  // The lowest byte comes first and the carry moves on only when a byte wraps to 0: ff 00 becomes
  // 00 01.
  for (auto& b : nonce_) {
    if (++b != 0) break;
  }
}

// The length must equal the spec's nonce_size, because the ciphers read a fixed number of bytes
// from it. A later successful seal or open increments this nonce too.
void AeadCipher::set_nonce(std::span<const std::uint8_t> nonce) { nonce_.assign(nonce.begin(), nonce.end()); }

void AeadCipher::seal(std::span<const std::uint8_t> plain, std::uint8_t* out) {
  if (spec_.kind == CipherKind::XChacha20IetfPoly1305) {
    unsigned long long tag_len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), &tag_len, plain.data(), plain.size(),
                                                        nullptr, 0, nullptr, nonce_.data(), key_.data());
  } else {
    int len = 0;
    if (EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, nonce_.data()) != 1 ||
        (!plain.empty() && EVP_EncryptUpdate(enc_, out, &len, plain.data(), static_cast<int>(plain.size())) != 1) ||
        EVP_EncryptFinal_ex(enc_, out + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plain.size()) != 1)
      std::abort();
  }
  // GCM and Poly1305 lose their protection if a nonce repeats under one key, so it moves on after
  // every seal.
  next_nonce();
}

bool AeadCipher::open(std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  const std::size_t n = sealed.size() - kTagSize;
  // Copied first: `out` may alias the tag's neighbour bytes.
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + n, kTagSize);
  bool ok;
  if (spec_.kind == CipherKind::XChacha20IetfPoly1305) {
    ok = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, sealed.data(), n, tag, nullptr, 0,
                                                             nonce_.data(), key_.data()) == 0;
  } else {
    int len = 0;
    // The tag must be set before the final call, which is where OpenSSL compares it. The update
    // has already written plaintext by then, so `out` must not be used when this returns false.
    ok = EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, nonce_.data()) == 1 &&
         (n == 0 || EVP_DecryptUpdate(dec_, out, &len, sealed.data(), static_cast<int>(n)) == 1) &&
         EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
         EVP_DecryptFinal_ex(dec_, out + len, &len) == 1;
  }
  // A refused buffer leaves the nonce where it was, so the counter matches the number of accepted
  // buffers.
  if (ok) next_nonce();
  return ok;
}

Rc4::Rc4(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
  std::vector<std::uint8_t> material(key.begin(), key.end());
  material.insert(material.end(), iv.begin(), iv.end());
  const auto k = utils::md5(std::span<const std::uint8_t>(material));
  for (int i = 0; i < 256; ++i) s_[i] = static_cast<std::uint8_t>(i);
  std::uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    // The 16 digest bytes repeat over the 256 steps, and the cast keeps `j` within the table by
    // wrapping modulo 256.
    j = static_cast<std::uint8_t>(j + s_[i] + k[i % k.size()]);
    std::swap(s_[i], s_[j]);
  }
}

void Rc4::apply(std::span<std::uint8_t> data) {
  // The indices and table persist between calls, so data may be split at any point with the same
  // result, but each byte must pass once and in order. XOR makes the same call encrypt and
  // decrypt.
  for (auto& b : data) {
    i_ = static_cast<std::uint8_t>(i_ + 1);
    j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    b ^= s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])];
  }
}

}  // namespace skarn::proxy::shadowsocks
