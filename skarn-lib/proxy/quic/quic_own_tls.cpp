/*
 * Gives ngtcp2 its packet protection through libcrypto and feeds it the results of a separate TLS
 * 1.3 engine. set_crypto_callbacks() supplies the functions that ngtcp2 calls per packet,
 * install_initial_keys() makes the first keys from a connection ID alone, and apply_events() then
 * turns engine events into handshake bytes, keys and peer parameters. The cipher contexts made
 * here are handed to ngtcp2 on a successful install and come back to the delete callbacks to be
 * freed. The EVP pointers stored in the crypto context tie these steps together, since the mask
 * and key-update callbacks read them back.
 */
#include "skarn-lib/proxy/quic/quic_own_tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "skarn-lib/proxy/transport/tls13/key_schedule.h"

namespace skarn::proxy::quic::own_tls {

namespace tls13 = transport::tls13;

namespace {

// The nonce and tag sizes hold for every suite that quic_suite() returns, so they are constants
// and not fields of Suite.
constexpr std::size_t kIvLength = 12;
constexpr std::size_t kTagLength = 16;
// Salt of the HKDF extract step in install_initial_keys(). Both ends must use the same bytes, or
// neither can open the other's Initial packets.
constexpr uint8_t kInitialSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                      0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};

struct Suite {
  const EVP_CIPHER* aead;
  const EVP_MD* md;
  const EVP_CIPHER* hp;
  std::size_t key_len;
  // Packet counts handed to ngtcp2: how many packets one key may seal, and how many failed
  // openings are tolerated.
  uint64_t max_encryption;
  uint64_t max_decryption_failure;
};

// Adds header protection and usage limits to the TLS suite; an id that suite_info() does not know
// gives none. 0x1303 is ChaCha20-Poly1305 and masks headers with plain ChaCha20. The others are
// taken as AES-GCM, where the key length picks the ECB cipher: 16 bytes gives AES-128, anything
// else AES-256.
std::optional<Suite> quic_suite(uint16_t id) {
  auto info = tls13::suite_info(id);
  if (!info) return std::nullopt;
  if (id == 0x1303)
    return Suite{info->cipher, info->md, EVP_chacha20(), info->key_len, uint64_t(1) << 62, uint64_t(1) << 36};
  return Suite{info->cipher, info->md, info->key_len == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), info->key_len,
               uint64_t(1) << 23, uint64_t(1) << 52};
}

// ngtcp2 keeps these handles as plain void pointers, hence the const_casts. on_hp_mask() and
// on_update_key() cast them back, so the three handles must stay an EVP_CIPHER, an EVP_MD and an
// EVP_CIPHER.
ngtcp2_crypto_ctx crypto_ctx(const Suite& s) {
  ngtcp2_crypto_ctx ctx{};
  ctx.aead.native_handle = const_cast<EVP_CIPHER*>(s.aead);
  // Tells ngtcp2 how much longer a sealed payload is than its plaintext, so that it leaves room
  // for the tag on_encrypt() appends.
  ctx.aead.max_overhead = kTagLength;
  ctx.md.native_handle = const_cast<EVP_MD*>(s.md);
  ctx.hp.native_handle = const_cast<EVP_CIPHER*>(s.hp);
  ctx.max_encryption = s.max_encryption;
  ctx.max_decryption_failure = s.max_decryption_failure;
  return ctx;
}

// Makes a context with the key set but no nonce, which each packet brings itself. The cipher goes
// in first because the IV length can only be set on a chosen cipher, and the key follows in a
// second init. The caller owns the result; null means failure.
EVP_CIPHER_CTX* aead_context(const EVP_CIPHER* cipher, std::span<const uint8_t> key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, int(kIvLength), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, encrypt) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    // Empties the thread's OpenSSL error queue, so that a later, unrelated libcrypto or TLS call
    // does not report this failure as its own.
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}

// Set up for encryption in both directions: sender and receiver compute the same mask from the
// sample and XOR it in, so the cipher is never run backwards.
EVP_CIPHER_CTX* hp_context(const EVP_CIPHER* cipher, std::span<const uint8_t> key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx || EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}

// One direction's packet keys from a traffic secret (RFC 9001 5.1).
struct PacketKeys {
  ngtcp2_crypto_aead_ctx aead{};
  ngtcp2_crypto_cipher_ctx hp{};
  uint8_t iv[kIvLength]{};

  // Expands the secret into three independent values. The header key is as long as the packet key,
  // for example 16 bytes each for AES-128 and 32 for AES-256. On false one of the two contexts may
  // still exist, so the caller must call release().
  bool derive(const Suite& s, std::span<const uint8_t> secret, bool encrypt) {
    const auto key = tls13::hkdf_expand_label(s.md, secret, "quic key", {}, s.key_len);
    const auto iv_bytes = tls13::hkdf_expand_label(s.md, secret, "quic iv", {}, kIvLength);
    const auto hp_key = tls13::hkdf_expand_label(s.md, secret, "quic hp", {}, s.key_len);
    std::memcpy(iv, iv_bytes.data(), kIvLength);
    aead.native_handle = aead_context(s.aead, key, encrypt);
    hp.native_handle = hp_context(s.hp, hp_key);
    return aead.native_handle && hp.native_handle;
  }
  // What ngtcp2 did not take over.
  void release() {
    // Freeing null is allowed, so this also works after a derive() that failed halfway or never
    // ran. Call it only while the contexts are still owned here; after a successful install ngtcp2
    // frees them.
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(aead.native_handle));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(hp.native_handle));
    aead.native_handle = hp.native_handle = nullptr;
  }
};

int on_encrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const uint8_t* plaintext, size_t plaintextlen, const uint8_t* nonce, size_t, const uint8_t* aad,
               size_t aadlen) {
  // The init with only a nonce keeps the cipher and key of the context and starts a new message.
  // The associated data must go in before the plaintext, and the tag can be read only after the
  // final call. A 100-byte plaintext fills 116 bytes of dest: the ciphertext, then the tag at
  // offset 100.
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(aead_ctx->native_handle);
  int n = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &n, aad, int(aadlen)) != 1 ||
      EVP_EncryptUpdate(ctx, dest, &n, plaintext, int(plaintextlen)) != 1 ||
      EVP_EncryptFinal_ex(ctx, dest + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(kTagLength), dest + plaintextlen) != 1) {
    ERR_clear_error();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int on_decrypt(uint8_t* dest, const ngtcp2_crypto_aead*, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t, const uint8_t* aad,
               size_t aadlen) {
  // Anything shorter than a tag cannot be a sealed packet, and the subtraction below would wrap
  // around.
  if (ciphertextlen < kTagLength) return NGTCP2_ERR_DECRYPT;
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(aead_ctx->native_handle);
  const std::size_t plain = ciphertextlen - kTagLength;
  // The control call takes a non-const pointer, so the tag is copied out of the const input.
  uint8_t tag[kTagLength];
  std::memcpy(tag, ciphertext + plain, kTagLength);
  int n = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(kTagLength), tag) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &n, aad, int(aadlen)) != 1 ||
      EVP_DecryptUpdate(ctx, dest, &n, ciphertext, int(plain)) != 1 || EVP_DecryptFinal_ex(ctx, dest + n, &n) != 1) {
    ERR_clear_error();
    // Reported as a failed decryption and not as a callback failure: a packet that does not
    // authenticate can come from anyone and must not end the connection. The final call is what
    // checks the tag, so dest means nothing before it succeeds.
    return NGTCP2_ERR_DECRYPT;
  }
  return 0;
}

int on_hp_mask(uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
               const uint8_t* sample) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(hp_ctx->native_handle);
  uint8_t out[16];
  int n = 0;
  bool good;
  // Compares with the pointer quic_suite() stored, which tells the two kinds of header protection
  // apart without a field of its own.
  if (hp->native_handle == EVP_chacha20()) {
    // The sample is the block counter and the nonce; the mask is the key
    // stream over five zero bytes.
    static constexpr uint8_t kZeros[5] = {};
    good = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, sample) == 1 &&
           EVP_EncryptUpdate(ctx, out, &n, kZeros, 5) == 1;
  } else {
    // ECB carries no state from one block to the next, so the context needs no new init between
    // packets.
    good = EVP_EncryptUpdate(ctx, out, &n, sample, 16) == 1;
  }
  if (!good) {
    ERR_clear_error();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Header protection uses five mask bytes: one for the first header byte and four for the longest
  // packet number. The rest of an AES block is dropped.
  std::memcpy(dest, out, 5);
  return 0;
}

// Computes the next generation of both secrets and their keys. The header protection key is left
// out because QUIC keeps it for the whole connection.
int on_update_key(ngtcp2_conn* conn, uint8_t* rx_secret, uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_aead_ctx,
                  uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
                  const uint8_t* current_rx_secret, const uint8_t* current_tx_secret, size_t secretlen, void*) {
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(conn);
  // Rebuilt from the handles crypto_ctx() stored. The two limits are zero because nothing in this
  // function reads them.
  const Suite s{static_cast<const EVP_CIPHER*>(ctx->aead.native_handle), static_cast<const EVP_MD*>(ctx->md.native_handle),
                static_cast<const EVP_CIPHER*>(ctx->hp.native_handle),
                std::size_t(EVP_CIPHER_get_key_length(static_cast<const EVP_CIPHER*>(ctx->aead.native_handle))), 0, 0};
  const auto next_rx = tls13::hkdf_expand_label(s.md, {current_rx_secret, secretlen}, "quic ku", {}, secretlen);
  const auto next_tx = tls13::hkdf_expand_label(s.md, {current_tx_secret, secretlen}, "quic ku", {}, secretlen);
  std::memcpy(rx_secret, next_rx.data(), secretlen);
  std::memcpy(tx_secret, next_tx.data(), secretlen);
  // Direction 0 is receiving and makes an opening context, direction 1 is sending and makes a
  // sealing one.
  for (int dir = 0; dir < 2; ++dir) {
    const auto& secret = dir == 0 ? next_rx : next_tx;
    const auto key = tls13::hkdf_expand_label(s.md, secret, "quic key", {}, s.key_len);
    const auto iv = tls13::hkdf_expand_label(s.md, secret, "quic iv", {}, kIvLength);
    auto* aead = aead_context(s.aead, key, dir == 1);
    if (!aead) return NGTCP2_ERR_CALLBACK_FAILURE;
    (dir == 0 ? rx_aead_ctx : tx_aead_ctx)->native_handle = aead;
    std::memcpy(dir == 0 ? rx_iv : tx_iv, iv.data(), kIvLength);
  }
  return 0;
}

void on_delete_aead(ngtcp2_conn*, ngtcp2_crypto_aead_ctx* ctx, void*) {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx->native_handle));
  ctx->native_handle = nullptr;
}

void on_delete_cipher(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx* ctx, void*) {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx->native_handle));
  ctx->native_handle = nullptr;
}

int on_path_challenge(ngtcp2_conn*, uint8_t* data, void*) {
  // The bytes must be unpredictable: a peer that echoes them shows that it received the challenge
  // on that path.
  return RAND_bytes(data, NGTCP2_PATH_CHALLENGE_DATALEN) == 1 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// Only QUIC v1 is spoken, so no other version's keys are ever asked for.
int on_version_negotiation(ngtcp2_conn*, uint32_t version, const ngtcp2_cid*, void*) {
  return version == NGTCP2_PROTO_VER_V1 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// Turns one traffic secret of the engine into installed keys. `read` means that this side opens
// packets with it. The keys belong to this function until an install call returns 0; on every
// other way out they are released here.
int install_secret(ngtcp2_conn* conn, const tls13::QuicHandshakeEvent& e, bool read) {
  auto s = quic_suite(e.cipher_suite);
  if (!s) return NGTCP2_ERR_CALLBACK_FAILURE;
  const bool server = ngtcp2_conn_is_server(conn) != 0;
  PacketKeys keys;
  // ngtcp2 seals and opens with the same callbacks; which way a context
  // goes is fixed when it is made.
  if (!keys.derive(*s, e.bytes, !read)) {
    keys.release();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  auto ctx = crypto_ctx(*s);
  int rv = 0;
  switch (e.level) {
    case tls13::QuicLevel::Early:
      // The client seals 0-RTT, the server opens it.
      if (read != server) rv = NGTCP2_ERR_CALLBACK_FAILURE;
      // Early data flows one way, so there is a single key. A client asked for a read key, or a
      // server asked for a write key, has already failed above and skips the install.
      if (rv == 0) {
        ngtcp2_conn_set_early_crypto_ctx(conn, &ctx);
        rv = ngtcp2_conn_install_early_key(conn, &keys.aead, keys.iv, kIvLength, &keys.hp);
      }
      break;
    case tls13::QuicLevel::Handshake:
      // The suite must be known to ngtcp2 before keys of it are installed. The Application case
      // does not set it again, so handshake secrets have to come first.
      ngtcp2_conn_set_crypto_ctx(conn, &ctx);
      rv = read ? ngtcp2_conn_install_rx_handshake_key(conn, &keys.aead, keys.iv, kIvLength, &keys.hp)
                : ngtcp2_conn_install_tx_handshake_key(conn, &keys.aead, keys.iv, kIvLength, &keys.hp);
      break;
    case tls13::QuicLevel::Application:
      // The secret itself goes along with the keys because ngtcp2 hands it back to on_update_key()
      // as the current one.
      rv = read ? ngtcp2_conn_install_rx_key(conn, e.bytes.data(), e.bytes.size(), &keys.aead, keys.iv, kIvLength,
                                             &keys.hp)
                : ngtcp2_conn_install_tx_key(conn, e.bytes.data(), e.bytes.size(), &keys.aead, keys.iv, kIvLength,
                                             &keys.hp);
      break;
    // Initial keys come from a connection ID, not from a TLS secret; install_initial_keys()
    // handles them.
    case tls13::QuicLevel::Initial: rv = NGTCP2_ERR_CALLBACK_FAILURE; break;
  }
  if (rv != 0) keys.release();
  return rv;
}

}  // namespace

// Set these as a group: the delete callbacks free exactly the kind of context that the install
// functions and on_update_key() create.
void set_crypto_callbacks(ngtcp2_callbacks& cb) {
  cb.encrypt = on_encrypt;
  cb.decrypt = on_decrypt;
  cb.hp_mask = on_hp_mask;
  cb.update_key = on_update_key;
  cb.delete_crypto_aead_ctx = on_delete_aead;
  cb.delete_crypto_cipher_ctx = on_delete_cipher;
  cb.get_path_challenge_data = on_path_challenge;
  cb.version_negotiation = on_version_negotiation;
}

int install_initial_keys(ngtcp2_conn* conn, const ngtcp2_cid& dcid, bool server) {
  // Initial packets use this suite whatever the handshake later picks. Its hash is SHA-256, which
  // is why the secrets below are 32 bytes long.
  const Suite s = *quic_suite(0x1301);
  const auto initial = tls13::hkdf_extract(s.md, kInitialSaltV1, {dcid.data, dcid.datalen});
  const auto client = tls13::hkdf_expand_label(s.md, initial, "client in", {}, 32);
  const auto server_secret = tls13::hkdf_expand_label(s.md, initial, "server in", {}, 32);
  PacketKeys rx, tx;
  // Each side opens with the other's secret: a server receives with "client in" and sends with
  // "server in", a client the reverse. If the first derive() fails the second is skipped, and tx
  // keeps null handles that release() accepts.
  const bool good = rx.derive(s, server ? client : server_secret, false) && tx.derive(s, server ? server_secret : client, true);
  auto ctx = crypto_ctx(s);
  ngtcp2_conn_set_initial_crypto_ctx(conn, &ctx);
  const int rv = good ? ngtcp2_conn_install_initial_key(conn, &rx.aead, rx.iv, &rx.hp, &tx.aead, tx.iv, &tx.hp,
                                                         kIvLength)
                      : NGTCP2_ERR_CALLBACK_FAILURE;
  if (rv != 0) {
    rx.release();
    tx.release();
  }
  return rv;
}

ngtcp2_crypto_level to_ngtcp2(tls13::QuicLevel level) {
  switch (level) {
    case tls13::QuicLevel::Initial: return NGTCP2_CRYPTO_LEVEL_INITIAL;
    case tls13::QuicLevel::Early: return NGTCP2_CRYPTO_LEVEL_EARLY;
    case tls13::QuicLevel::Handshake: return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    case tls13::QuicLevel::Application: return NGTCP2_CRYPTO_LEVEL_APPLICATION;
  }
  // Reached only by a value outside the enumeration; the cases above cover every level.
  return NGTCP2_CRYPTO_LEVEL_INITIAL;
}

tls13::QuicLevel from_ngtcp2(ngtcp2_crypto_level level) {
  switch (level) {
    case NGTCP2_CRYPTO_LEVEL_INITIAL: return tls13::QuicLevel::Initial;
    case NGTCP2_CRYPTO_LEVEL_EARLY: return tls13::QuicLevel::Early;
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE: return tls13::QuicLevel::Handshake;
    case NGTCP2_CRYPTO_LEVEL_APPLICATION: return tls13::QuicLevel::Application;
  }
  return tls13::QuicLevel::Initial;
}

int apply_events(ngtcp2_conn* conn, tls13::QuicHandshake& handshake) {
  // Stops at the first error, and the events after it are lost because they have already been
  // taken from the engine.
  for (const auto& e : handshake.take_quic_events()) {
    int rv = 0;
    switch (e.kind) {
      case tls13::QuicHandshakeEvent::Kind::Data:
        rv = ngtcp2_conn_submit_crypto_data(conn, to_ngtcp2(e.level), e.bytes.data(), e.bytes.size());
        break;
      case tls13::QuicHandshakeEvent::Kind::ReadSecret: rv = install_secret(conn, e, true); break;
      case tls13::QuicHandshakeEvent::Kind::WriteSecret: rv = install_secret(conn, e, false); break;
      case tls13::QuicHandshakeEvent::Kind::PeerParameters:
        rv = ngtcp2_conn_decode_remote_transport_params(conn, e.bytes.data(), e.bytes.size());
        break;
    }
    if (rv != 0) return rv;
  }
  // Checked after the loop, so keys delivered in the same batch are installed before ngtcp2 is
  // told that the handshake is complete. The second condition keeps later calls, such as those for
  // data after the handshake, from reporting it twice.
  if (handshake.quic_complete() && !ngtcp2_conn_get_handshake_completed(conn)) ngtcp2_conn_handshake_completed(conn);
  return 0;
}

}  // namespace skarn::proxy::quic::own_tls
