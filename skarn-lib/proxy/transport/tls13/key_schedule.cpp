/*
 * Wraps OpenSSL for the hashing, key derivation and key exchange steps of TLS 1.3. The derivation
 * functions build on each other: hkdf_extract and hkdf_expand_label both reduce to hmac, with the
 * hash passed in by the caller. generate_key, public_bytes and agree cover one key exchange, in
 * that order. The functions hold no state, and secrets are returned as plain vectors that the
 * caller has to wipe.
 */
#include "skarn-lib/proxy/transport/tls13/key_schedule.h"

#include <openssl/err.h>
#include <openssl/hmac.h>

#include "skarn-lib/proxy/transport/tls13/wire.h"

namespace skarn::proxy::transport::tls13 {

std::optional<SuiteInfo> suite_info(uint16_t id) {
  switch (id) {
    case 0x1301: return SuiteInfo{id, EVP_sha256(), EVP_aes_128_gcm(), 16};
    case 0x1302: return SuiteInfo{id, EVP_sha384(), EVP_aes_256_gcm(), 32};
    case 0x1303: return SuiteInfo{id, EVP_sha256(), EVP_chacha20_poly1305(), 32};
    default: return std::nullopt;
  }
}

Secret hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Secret out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  HMAC(md, key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

// `zeros` is a named local because the span passed on for an empty salt points into it.
Secret hkdf_extract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  const Secret zeros(std::size_t(EVP_MD_get_size(md)), 0);
  return hmac(md, salt.empty() ? std::span<const uint8_t>(zeros) : salt, ikm);
}

Secret hkdf_expand_label(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                         std::span<const uint8_t> context, std::size_t length) {
  // The info block is output length, prefixed label with its length, then context with its length.
  // For "finished" with 32 bytes out and no context it is 00 20, 0e, "tls13 finished", 00. Label
  // and context lengths must fit one byte.
  Writer info;
  info.u16(uint16_t(length));
  info.u8(uint8_t(6 + label.size()));
  info.bytes(std::string_view("tls13 "));
  info.bytes(label);
  info.u8(uint8_t(context.size()));
  info.bytes(context);
  Secret out;
  Secret block;
  // Each block is the HMAC of the previous block, the info and a counter starting at 1. With
  // SHA-256, 32 bytes take one round; 48 would take two, with the last 16 bytes cut off below.
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    Secret input = block;
    input.insert(input.end(), info.out.begin(), info.out.end());
    input.push_back(counter);
    block = hmac(md, secret, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

Pkey generate_key(uint16_t group) {
  if (group == kGroupX25519) return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (group == kGroupSecp256r1) return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return nullptr;
}

std::vector<uint8_t> public_bytes(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  const std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &buf);
  std::vector<uint8_t> out(buf, buf + n);
  OPENSSL_free(buf);
  return out;
}

// `own` must be a key of `group`. A peer value that does not decode gives no result instead of an
// error to handle.
std::optional<Secret> agree(EVP_PKEY* own, uint16_t group, std::span<const uint8_t> peer_public) {
  Pkey peer;
  if (group == kGroupX25519) {
    if (peer_public.size() != 32) return std::nullopt;
    peer.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), 32));
  } else {
    peer.reset(EVP_PKEY_new());
    // The curve is taken from the own key, since the encoded point does not name it.
    if (!peer || EVP_PKEY_copy_parameters(peer.get(), own) != 1 ||
        EVP_PKEY_set1_encoded_public_key(peer.get(), peer_public.data(), peer_public.size()) != 1)
      peer.reset();
  }
  if (!peer) {
    ERR_clear_error();
    return std::nullopt;
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
  std::size_t len = 0;
  // The first derive call asks only for the size, the second one writes the secret.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  Secret out(len);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

Secret digest(const EVP_MD* md, std::span<const uint8_t> data) {
  Secret out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

Secret certificate_verify_content(std::span<const uint8_t> transcript_hash) {
  static constexpr std::string_view kLabel = "TLS 1.3, server CertificateVerify";
  // Filling with spaces provides the 64-byte prefix. The label takes 64 to 96, the zero separator
  // sits at 97 and the hash starts at 98, which makes 130 bytes with SHA-256.
  Secret content(64 + kLabel.size() + 1 + transcript_hash.size(), 0x20);
  std::copy(kLabel.begin(), kLabel.end(), content.begin() + 64);
  content[64 + kLabel.size()] = 0;
  std::copy(transcript_hash.begin(), transcript_hash.end(), content.begin() + std::ptrdiff_t(65 + kLabel.size()));
  return content;
}

}  // namespace skarn::proxy::transport::tls13
