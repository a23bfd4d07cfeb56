#include "skarn-lib/proxy/ssh/ssh_crypto.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include <cstring>

#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/ssh/ssh_wire.h"

namespace skarn::proxy::ssh::crypto {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_cipher_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }

std::shared_ptr<EVP_PKEY> owned(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

SkarnError crypto_error(std::string what) { return io_error(IoKind::InvalidInput, std::move(what)); }

// chacha20-poly1305@openssh.com: the second half of the key encrypts the
// length, the first half the body and (block 0) makes the Poly1305 key;
// the nonce is the sequence number.
class ChaChaPoly final : public PacketCipher {
 public:
  explicit ChaChaPoly(std::span<const std::uint8_t> key) {
    mac_ = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_EncryptInit_ex(main_.get(), EVP_chacha20(), nullptr, key.data(), nullptr);
    EVP_EncryptInit_ex(header_.get(), EVP_chacha20(), nullptr, key.data() + 32, nullptr);
  }
  ~ChaChaPoly() override { EVP_MAC_free(mac_); }

  std::size_t block_size() const override { return 8; }

  void seal(std::uint8_t* packet, std::size_t size, std::uint32_t seq) override {
    crypt(header_.get(), packet, 4, seq, 0);
    std::uint8_t poly_key[32];
    make_poly_key(poly_key, seq);
    crypt(main_.get(), packet + 4, size - 4, seq, 1);
    tag(poly_key, packet, size, packet + size);
    OPENSSL_cleanse(poly_key, sizeof poly_key);
  }

  std::uint32_t length(const std::uint8_t* first4, std::uint32_t seq) override {
    std::uint8_t plain[4];
    std::memcpy(plain, first4, 4);
    crypt(header_.get(), plain, 4, seq, 0);
    return wire::load_u32(plain);
  }

  bool open(std::uint8_t* packet, std::size_t size, std::uint32_t seq) override {
    std::uint8_t poly_key[32];
    make_poly_key(poly_key, seq);
    std::uint8_t expected[kTagSize];
    tag(poly_key, packet, size, expected);
    OPENSSL_cleanse(poly_key, sizeof poly_key);
    if (CRYPTO_memcmp(expected, packet + size, kTagSize) != 0) return false;
    crypt(header_.get(), packet, 4, seq, 0);
    crypt(main_.get(), packet + 4, size - 4, seq, 1);
    return true;
  }

 private:
  // OpenSSH's ChaCha20 has a 64-bit block counter and a 64-bit nonce;
  // OpenSSL's 16-byte IV is the same four state words: counter (little
  // endian) then the big-endian sequence number.
  static void crypt(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t size, std::uint32_t seq, std::uint8_t block) {
    std::uint8_t iv[16] = {};
    iv[0] = block;
    wire::store_u32(iv + 12, seq);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    int out = 0;
    EVP_EncryptUpdate(ctx, data, &out, data, static_cast<int>(size));
  }

  void make_poly_key(std::uint8_t* poly_key, std::uint32_t seq) {
    std::memset(poly_key, 0, 32);
    crypt(main_.get(), poly_key, 32, seq, 0);
  }

  void tag(const std::uint8_t* poly_key, const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac_);
    std::size_t n = 0;
    EVP_MAC_init(ctx, poly_key, 32, nullptr);
    EVP_MAC_update(ctx, data, size);
    EVP_MAC_final(ctx, out, &n, kTagSize);
    EVP_MAC_CTX_free(ctx);
  }

  CipherCtx main_ = new_cipher_ctx();
  CipherCtx header_ = new_cipher_ctx();
  EVP_MAC* mac_ = nullptr;
};

// aes*-gcm@openssh.com (RFC 5647): the length stays clear and is
// authenticated; the IV's last eight bytes count the packets.
class AesGcm final : public PacketCipher {
 public:
  AesGcm(const EVP_CIPHER* cipher, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
    std::memcpy(iv_, iv.data(), sizeof iv_);
    EVP_CipherInit_ex(enc_.get(), cipher, nullptr, key.data(), nullptr, 1);
    EVP_CipherInit_ex(dec_.get(), cipher, nullptr, key.data(), nullptr, 0);
  }
  ~AesGcm() override { OPENSSL_cleanse(iv_, sizeof iv_); }

  std::size_t block_size() const override { return 16; }

  void seal(std::uint8_t* packet, std::size_t size, std::uint32_t) override {
    int out = 0;
    EVP_CipherInit_ex(enc_.get(), nullptr, nullptr, nullptr, iv_, 1);
    EVP_CipherUpdate(enc_.get(), nullptr, &out, packet, 4);
    EVP_CipherUpdate(enc_.get(), packet + 4, &out, packet + 4, static_cast<int>(size - 4));
    EVP_CipherFinal_ex(enc_.get(), packet + size, &out);
    EVP_CIPHER_CTX_ctrl(enc_.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, packet + size);
    next_iv();
  }

  std::uint32_t length(const std::uint8_t* first4, std::uint32_t) override { return wire::load_u32(first4); }

  bool open(std::uint8_t* packet, std::size_t size, std::uint32_t) override {
    int out = 0;
    EVP_CipherInit_ex(dec_.get(), nullptr, nullptr, nullptr, iv_, 0);
    EVP_CipherUpdate(dec_.get(), nullptr, &out, packet, 4);
    EVP_CipherUpdate(dec_.get(), packet + 4, &out, packet + 4, static_cast<int>(size - 4));
    EVP_CIPHER_CTX_ctrl(dec_.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, packet + size);
    // OpenSSL compares the tag in constant time.
    const bool good = EVP_CipherFinal_ex(dec_.get(), packet + size, &out) == 1;
    next_iv();
    return good;
  }

 private:
  void next_iv() {
    for (int i = 11; i >= 4; --i) {
      if (++iv_[i] != 0) break;
    }
  }

  CipherCtx enc_ = new_cipher_ctx();
  CipherCtx dec_ = new_cipher_ctx();
  std::uint8_t iv_[12];
};

const EVP_MD* ecdsa_digest(std::string_view algorithm) {
  if (algorithm == "ecdsa-sha2-nistp256") return EVP_sha256();
  if (algorithm == "ecdsa-sha2-nistp384") return EVP_sha384();
  if (algorithm == "ecdsa-sha2-nistp521") return EVP_sha512();
  return nullptr;
}

const char* ecdsa_group(std::string_view curve) {
  if (curve == "nistp256") return "P-256";
  if (curve == "nistp384") return "P-384";
  if (curve == "nistp521") return "P-521";
  return nullptr;
}

std::shared_ptr<EVP_PKEY> ec_public_key(const char* group, std::span<const std::uint8_t> point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && params && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return key ? owned(key) : nullptr;
}

bool digest_verify(EVP_PKEY* key, const EVP_MD* md, std::span<const std::uint8_t> sig,
                   std::span<const std::uint8_t> data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool good = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return good;
}

// r and s (big-endian magnitudes) as the DER signature OpenSSL checks.
Bytes ecdsa_der(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                 BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  Bytes out;
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// The ed25519 seed from libssh's unencrypted OpenSSH export of the key.
std::shared_ptr<EVP_PKEY> ed25519_from_openssh(std::string_view armoured) {
  constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
  const auto b = armoured.find(begin);
  const auto e = armoured.find(end);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) return nullptr;
  std::string body;
  for (char c : armoured.substr(b + begin.size(), e - b - begin.size())) {
    if (c != '\n' && c != '\r' && c != ' ') body.push_back(c);
  }
  auto decoded = encoding::decode_base64(body);
  if (!decoded.ok()) return nullptr;
  Bytes raw = std::move(decoded).value();
  constexpr std::string_view magic{"openssh-key-v1\0", 15};
  std::shared_ptr<EVP_PKEY> key;
  if (raw.size() > magic.size() && std::memcmp(raw.data(), magic.data(), magic.size()) == 0) {
    wire::Reader r(std::span<const std::uint8_t>(raw).subspan(magic.size()));
    const auto cipher = r.string();
    r.string();  // kdf
    r.string();  // kdf options
    const auto count = r.u32();
    r.bytes();  // public key
    wire::Reader priv(r.bytes());
    priv.u32();
    priv.u32();
    const auto type = priv.string();
    priv.bytes();  // public part
    const auto secret = priv.bytes();
    if (r.ok() && priv.ok() && cipher == "none" && count == 1 && type == "ssh-ed25519" && secret.size() == 64) {
      EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), 32);
      if (k) key = owned(k);
    }
  }
  wipe(raw);
  OPENSSL_cleanse(body.data(), body.size());
  return key;
}

}  // namespace

std::size_t PacketCipher::key_size(std::string_view name) {
  if (name == "chacha20-poly1305@openssh.com") return 64;
  if (name == "aes128-gcm@openssh.com") return 16;
  if (name == "aes256-gcm@openssh.com") return 32;
  return 0;
}

std::size_t PacketCipher::iv_size(std::string_view name) {
  return name == "aes128-gcm@openssh.com" || name == "aes256-gcm@openssh.com" ? 12 : 0;
}

Result<std::unique_ptr<PacketCipher>> PacketCipher::create(std::string_view name, std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> iv) {
  if (key.size() != key_size(name) || iv.size() != iv_size(name)) {
    return crypto_error(fmt::format("ssh cipher {} is not supported", name));
  }
  if (name == "chacha20-poly1305@openssh.com") return std::unique_ptr<PacketCipher>(new ChaChaPoly(key));
  const EVP_CIPHER* c = name == "aes128-gcm@openssh.com" ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  return std::unique_ptr<PacketCipher>(new AesGcm(c, key, iv));
}

Bytes sha256(std::span<const std::uint8_t> data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

Result<Curve25519> Curve25519::generate() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1) EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  if (!key) return crypto_error("curve25519 key generation failed");
  Curve25519 out;
  out.key_ = owned(key);
  return out;
}

Bytes Curve25519::public_key() const {
  Bytes out(32);
  std::size_t n = out.size();
  EVP_PKEY_get_raw_public_key(key_.get(), out.data(), &n);
  return out;
}

Result<Bytes> Curve25519::shared_secret(std::span<const std::uint8_t> peer) const {
  if (peer.size() != 32) return crypto_error("ssh key exchange: the server's curve25519 value is not 32 bytes");
  auto theirs = owned(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!theirs) return crypto_error("ssh key exchange: the server's curve25519 value is invalid");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_.get(), nullptr);
  Bytes out(32);
  std::size_t n = out.size();
  const bool good = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs.get()) == 1 &&
                    EVP_PKEY_derive(ctx, out.data(), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(ctx);
  // An all-zero result means a low-order point (RFC 7748 6.1).
  std::uint8_t any = 0;
  for (auto b : out) any |= b;
  if (!good || any == 0) return crypto_error("ssh key exchange: the shared secret could not be computed");
  return out;
}

Bytes derive_key(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> exchange_hash, char letter,
                 std::span<const std::uint8_t> session_id, std::size_t size) {
  Bytes input(secret.begin(), secret.end());
  input.insert(input.end(), exchange_hash.begin(), exchange_hash.end());
  input.push_back(static_cast<std::uint8_t>(letter));
  input.insert(input.end(), session_id.begin(), session_id.end());
  Bytes key = sha256(input);
  while (key.size() < size) {
    input.assign(secret.begin(), secret.end());
    input.insert(input.end(), exchange_hash.begin(), exchange_hash.end());
    input.insert(input.end(), key.begin(), key.end());
    const auto more = sha256(input);
    key.insert(key.end(), more.begin(), more.end());
  }
  wipe(input);
  key.resize(size);
  return key;
}

bool host_key_algorithm_known(std::string_view name) { return name == "ssh-ed25519" || ecdsa_digest(name) != nullptr; }

Result<void> verify_host_signature(std::string_view algorithm, std::span<const std::uint8_t> host_key,
                                   std::span<const std::uint8_t> signature, std::span<const std::uint8_t> hash) {
  wire::Reader key(host_key);
  wire::Reader sig(signature);
  const auto key_type = key.string();
  const auto sig_type = sig.string();
  const auto sig_body = sig.bytes();
  if (!key.ok() || !sig.ok() || key_type != algorithm || sig_type != algorithm) {
    return crypto_error(fmt::format("ssh server host key or signature is not {}", algorithm));
  }
  bool good = false;
  if (algorithm == "ssh-ed25519") {
    const auto raw = key.bytes();
    if (!key.ok() || raw.size() != 32 || sig_body.size() != 64) return crypto_error("ssh-ed25519 host key is malformed");
    auto pk = owned(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
    good = pk && digest_verify(pk.get(), nullptr, sig_body, hash);
  } else if (const EVP_MD* md = ecdsa_digest(algorithm)) {
    const auto curve = key.string();
    const auto point = key.bytes();
    wire::Reader rs(sig_body);
    const auto r = rs.mpint();
    const auto s = rs.mpint();
    const char* group = ecdsa_group(curve);
    if (!key.ok() || !rs.ok() || !group || algorithm.substr(11) != curve) {
      return crypto_error(fmt::format("{} host key is malformed", algorithm));
    }
    auto pk = ec_public_key(group, point);
    if (!pk) return crypto_error(fmt::format("{} host key is not a point of its curve", algorithm));
    good = digest_verify(pk.get(), md, ecdsa_der(r, s), hash);
  } else {
    return crypto_error(fmt::format("ssh host key algorithm {} is not supported", algorithm));
  }
  if (!good) return crypto_error("ssh server's signature of the key exchange does not verify");
  return Result<void>();
}

std::shared_ptr<UserKeySigner> UserKeySigner::from(const SshKey& key) {
  if (!key) return nullptr;
  const auto type = ssh_key_type(key.get());
  const char* name = ssh_key_type_to_char(type);
  if (!name) return nullptr;
  auto signer = std::make_shared<UserKeySigner>();
  signer->algorithm_ = name;
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || !b64) return nullptr;
  auto blob = encoding::decode_base64(b64);
  ssh_string_free_char(b64);
  if (!blob.ok()) return nullptr;
  signer->public_blob_ = std::move(blob).value();
  char* text = nullptr;
  if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &text) != SSH_OK || !text) return nullptr;
  const std::string_view armoured(text);
  if (type == SSH_KEYTYPE_ED25519) {
    signer->key_ = ed25519_from_openssh(armoured);
  } else if ((signer->digest_ = ecdsa_digest(signer->algorithm_))) {
    BIO* bio = BIO_new_mem_buf(text, static_cast<int>(armoured.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (k) signer->key_ = owned(k);
  }
  OPENSSL_cleanse(text, armoured.size());
  ssh_string_free_char(text);
  if (!signer->key_) return nullptr;
  return signer;
}

Result<Bytes> UserKeySigner::sign(std::span<const std::uint8_t> data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t n = 0;
  Bytes raw;
  bool good = EVP_DigestSignInit(ctx, nullptr, digest_, nullptr, key_.get()) == 1 &&
              EVP_DigestSign(ctx, nullptr, &n, data.data(), data.size()) == 1;
  if (good) {
    raw.resize(n);
    good = EVP_DigestSign(ctx, raw.data(), &n, data.data(), data.size()) == 1;
    raw.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  if (!good) return crypto_error(fmt::format("signing with the {} key failed", algorithm_));
  Bytes out;
  wire::put_string(out, algorithm_);
  if (!digest_) {
    wire::put_bytes(out, raw);
    return out;
  }
  const unsigned char* p = raw.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(raw.size()));
  if (!sig) return crypto_error("ecdsa signature could not be encoded");
  auto magnitude = [](const BIGNUM* bn) {
    Bytes b(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, b.data());
    return b;
  };
  Bytes rs;
  wire::put_mpint(rs, magnitude(ECDSA_SIG_get0_r(sig)));
  wire::put_mpint(rs, magnitude(ECDSA_SIG_get0_s(sig)));
  ECDSA_SIG_free(sig);
  wire::put_bytes(out, rs);
  return out;
}

void wipe(Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace skarn::proxy::ssh::crypto
