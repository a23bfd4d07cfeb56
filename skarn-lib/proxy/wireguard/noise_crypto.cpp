/*
 * Supplies the hashing, key agreement and encryption for a WireGuard handshake and its data
 * packets. The hash feeds the HMAC, and the HMAC feeds the key derivation. The one-shot
 * ChaCha20-Poly1305 functions and TransportCipher share chacha_run, which either loads a key or
 * reuses the one already in the context. OpenSSL does the work except for XChaCha20-Poly1305,
 * which comes from libsodium. OpenSSL failures that do not depend on a peer's input abort the
 * process, while a message that fails authentication or an unusable peer key is reported as false.
 */
#include "skarn-lib/proxy/wireguard/noise_crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <cstring>
#include <cstdio>
#include <cstdlib>

namespace skarn::proxy::wireguard {
namespace {

// The HMAC pads its key to this input block size, which is twice the 32-byte digest.
constexpr size_t kBlake2sBlock = 64;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// OpenSSL reports failure here only when memory runs out or a provider is
// missing; the handshake cannot go on either way.
[[noreturn]] void noise_crypto_failed(const char* what) {
  std::fprintf(stderr, "wireguard crypto failure: %s\n", what);
  std::abort();
}

// Four zero bytes, then the counter in little-endian order: 258 gives 00 00 00 00 02 01 and six
// more zeros.
void nonce_of(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

EVP_MAC* blake2s_mac_algorithm() {
  // Fetched once on first use and kept for the life of the process, so callers must not free it.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
  if (!mac) noise_crypto_failed("BLAKE2SMAC unavailable");
  return mac;
}

}  // namespace

// Part boundaries leave no trace in the digest: hashing "ab" and "c" gives the same result as
// hashing "abc".
Key32 blake2s_hash(std::initializer_list<Bytes> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1) noise_crypto_failed("blake2s init");
  for (auto part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) noise_crypto_failed("blake2s");
  }
  Key32 out;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) noise_crypto_failed("blake2s final");
  return out;
}

// The key must be 1 to 32 bytes long, the range BLAKE2s accepts; another length makes the init
// fail and aborts.
Mac16 blake2s_mac(Bytes key, Bytes data) {
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(blake2s_mac_algorithm()),
                                                                &EVP_MAC_CTX_free);
  // BLAKE2s mixes the digest length into its starting state, so this result is not the first half
  // of a 32-byte MAC. The parameter holds a pointer to `size`, which must therefore live until the
  // init call.
  size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) noise_crypto_failed("blake2s mac init");
  if (!data.empty() && EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) noise_crypto_failed("blake2s mac");
  Mac16 out;
  size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    noise_crypto_failed("blake2s mac final");
  }
  return out;
}

// Computes H(opad, H(ipad, parts)). A key longer than 64 bytes is replaced by its 32-byte hash; a
// shorter one is padded with zeros.
Key32 hmac_blake2s(Bytes key, std::initializer_list<Bytes> parts) {
  uint8_t block[kBlake2sBlock] = {};
  if (key.size() > kBlake2sBlock) {
    Key32 hashed = blake2s_hash({key});
    std::memcpy(block, hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t ipad[kBlake2sBlock], opad[kBlake2sBlock];
  for (size_t i = 0; i < kBlake2sBlock; ++i) {
    ipad[i] = block[i] ^ 0x36;
    opad[i] = block[i] ^ 0x5c;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1) noise_crypto_failed("hmac init");
  EVP_DigestUpdate(ctx.get(), ipad, sizeof ipad);
  for (auto part : parts) {
    if (!part.empty()) EVP_DigestUpdate(ctx.get(), part.data(), part.size());
  }
  Key32 inner;
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), inner.data(), &len);
  Key32 out = blake2s_hash({Bytes(opad, sizeof opad), inner});
  // All three blocks reveal the key, the pads being one constant XOR away from it.
  wipe(block);
  wipe(ipad);
  wipe(opad);
  return out;
}

// Chains HMACs: t0 comes from key and input, t1 from t0 over the byte 1, t2 over t1 and 2, t3 over
// t2 and 3.
void noise_kdf(const Key32& key, Bytes input, Key32* out1, Key32* out2, Key32* out3) {
  Key32 t0 = hmac_blake2s(key, {input});
  const uint8_t one = 1, two = 2, three = 3;
  Key32 t1 = hmac_blake2s(t0, {Bytes(&one, 1)});
  Key32 t2{}, t3{};
  // t2 is needed even when the caller asks only for out3, because t3 is computed over it.
  if (out2 || out3) t2 = hmac_blake2s(t0, {t1, Bytes(&two, 1)});
  if (out3) t3 = hmac_blake2s(t0, {t2, Bytes(&three, 1)});
  // The outputs are stored after the last use of the inputs, so an output may be the same array as
  // `key`, as when a chaining key is replaced.
  if (out1) *out1 = t1;
  if (out2) *out2 = t2;
  if (out3) *out3 = t3;
  wipe(t0);
  wipe(t1);
  wipe(t2);
  wipe(t3);
}

Key32 x25519_public_key(const Key32& private_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  Key32 out{};
  size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1) noise_crypto_failed("x25519 public");
  return out;
}

// On false, `shared` holds zeros and must not be used as a secret.
bool x25519(const Key32& private_key, const Key32& public_key, Key32& shared) {
  std::unique_ptr<EVP_PKEY, PkeyFree> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> pub(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  // Both lengths are fixed at 32 by the types, so a null here is a library failure and not a bad
  // peer key.
  if (!priv || !pub) noise_crypto_failed("x25519 keys");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) noise_crypto_failed("x25519 init");
  // OpenSSL refuses an all-zero result (a low-order point) here.
  if (EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    shared.fill(0);
    return false;
  }
  // Combines all the bytes without stopping early, so the time taken does not tell where the first
  // nonzero byte is.
  uint8_t any = 0;
  for (uint8_t b : shared) any |= b;
  return any != 0;
}

Key32 random_private_key() {
  Key32 k;
  if (RAND_bytes(k.data(), int(k.size())) != 1) noise_crypto_failed("random");
  // Clamping: the low three bits are cleared, the top bit is cleared and the one below it is set.
  // A first byte of FF becomes F8, a last byte of 00 becomes 40.
  k[0] &= 248;
  k[31] = uint8_t((k[31] & 127) | 64);
  return k;
}

namespace {

// A null `key` keeps the key already in `ctx` and sets just the nonce. When opening, `in` must
// hold at least a tag, or the body length below would wrap around; the callers check this first.
bool chacha_run(bool seal, const Key32* key, EVP_CIPHER_CTX* ctx, uint64_t counter, Bytes in, Bytes aad,
                uint8_t* out) {
  uint8_t nonce[12];
  nonce_of(counter, nonce);
  const size_t body = seal ? in.size() : in.size() - kAeadTagSize;
  int len = 0;
  bool ok = seal ? EVP_EncryptInit_ex(ctx, key ? EVP_chacha20_poly1305() : nullptr, nullptr,
                                      key ? key->data() : nullptr, nonce) == 1
                 : EVP_DecryptInit_ex(ctx, key ? EVP_chacha20_poly1305() : nullptr, nullptr,
                                      key ? key->data() : nullptr, nonce) == 1;
  if (!ok) noise_crypto_failed("chacha init");
  if (!aad.empty()) {
    // A null output pointer tells OpenSSL that these bytes are authenticated but not encrypted.
    // They must go in before the body.
    ok = seal ? EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) == 1
              : EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) == 1;
  }
  if (!seal) {
    uint8_t tag[kAeadTagSize];
    // The tag is the last 16 bytes: a 48-byte input has a 32-byte body. It must be set before the
    // final call, which compares it.
    std::memcpy(tag, in.data() + body, kAeadTagSize);
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kAeadTagSize), tag) == 1;
    // Plaintext reaches `out` before the tag is checked, so the caller must discard it when the
    // result is false.
    if (body) ok = ok && EVP_DecryptUpdate(ctx, out, &len, in.data(), int(body)) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, out + body, &len) == 1;
    return ok;
  }
  if (body) ok = ok && EVP_EncryptUpdate(ctx, out, &len, in.data(), int(body)) == 1;
  ok = ok && EVP_EncryptFinal_ex(ctx, out + body, &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kAeadTagSize), out + body) == 1;
  // Sealing has no peer input to reject, so a failure here comes from the library and aborts.
  if (!ok) noise_crypto_failed("chacha seal");
  return true;
}

}  // namespace

void aead_seal(const Key32& key, uint64_t counter, Bytes plain, Bytes aad, uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) noise_crypto_failed("cipher ctx");
  chacha_run(true, &key, ctx.get(), counter, plain, aad, out);
}

bool aead_open(const Key32& key, uint64_t counter, Bytes sealed, Bytes aad, uint8_t* out) {
  if (sealed.size() < kAeadTagSize) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) noise_crypto_failed("cipher ctx");
  return chacha_run(false, &key, ctx.get(), counter, sealed, aad, out);
}

void xaead_seal(const Key32& key, std::span<const uint8_t, 24> nonce, Bytes plain, Bytes aad, uint8_t* out) {
  // libsodium is initialised once, before its first use here; concurrent first calls wait for the
  // static to be ready.
  static const bool sodium_ready = sodium_init() >= 0;
  (void)sodium_ready;
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plain.data(), plain.size(), aad.data(), aad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool xaead_open(const Key32& key, std::span<const uint8_t, 24> nonce, Bytes sealed, Bytes aad, uint8_t* out) {
  if (sealed.size() < kAeadTagSize) return false;
  static const bool sodium_ready = sodium_init() >= 0;
  (void)sodium_ready;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, sealed.data(), sealed.size(),
                                                    aad.data(), aad.size(), nonce.data(), key.data()) == 0;
}

// Sealing and opening have separate contexts because each is set up for one direction. A context
// carries the state of the current packet, so two seal calls on one object must not overlap, nor
// two open calls.
struct TransportCipher::Contexts {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> seal{EVP_CIPHER_CTX_new()};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> open{EVP_CIPHER_CTX_new()};
};

TransportCipher::TransportCipher(const Key32& key) : ctx_(std::make_unique<Contexts>()) {
  if (!ctx_->seal || !ctx_->open) noise_crypto_failed("cipher ctx");
  // Loads the key without a nonce; chacha_run sets the nonce for each packet.
  if (EVP_EncryptInit_ex(ctx_->seal.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx_->open.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr) != 1) {
    noise_crypto_failed("transport key");
  }
}

// Defined here because destroying the unique_ptr needs the complete Contexts type.
TransportCipher::~TransportCipher() = default;

// The caller must never repeat a counter under the same key, as that would reuse a nonce. Data
// packets carry no additional data.
void TransportCipher::seal(uint64_t counter, Bytes plain, uint8_t* out) {
  chacha_run(true, nullptr, ctx_->seal.get(), counter, plain, {}, out);
}

bool TransportCipher::open(uint64_t counter, Bytes sealed, uint8_t* out) {
  if (sealed.size() < kAeadTagSize) return false;
  return chacha_run(false, nullptr, ctx_->open.get(), counter, sealed, {}, out);
}

// OPENSSL_cleanse is not optimised away, as a plain memset of a buffer about to go out of scope
// may be.
void wipe(std::span<uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace skarn::proxy::wireguard
