#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "skarn-lib/proxy/transport/tls13/groups.h"

// The TLS 1.3 key schedule and key exchange shared by the own client and
// server engines (and the QUIC packet protection under them): HKDF with
// the TLS labels, the cipher suites, and X25519 and P-256 key shares.
namespace skarn::proxy::transport::tls13 {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};

using Secret = std::vector<uint8_t>;

struct SuiteInfo {
  uint16_t id;
  const EVP_MD* md;
  const EVP_CIPHER* cipher;
  std::size_t key_len;
};

// TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384 and
// TLS_CHACHA20_POLY1305_SHA256; none for anything else.
std::optional<SuiteInfo> suite_info(uint16_t id);

Secret hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data);
// An empty salt is the hash length of zeros.
Secret hkdf_extract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
// HKDF-Expand-Label with the "tls13 " prefix.
Secret hkdf_expand_label(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                         std::span<const uint8_t> context, std::size_t length);
Secret digest(const EVP_MD* md, std::span<const uint8_t> data);
// What a server's CertificateVerify signs over the transcript hash.
Secret certificate_verify_content(std::span<const uint8_t> transcript_hash);

// A key-share key pair of `group` (none for an unknown group), its public
// bytes as sent, and the shared secret with a peer's public bytes.
Pkey generate_key(uint16_t group);
std::vector<uint8_t> public_bytes(EVP_PKEY* key);
std::optional<Secret> agree(EVP_PKEY* own, uint16_t group, std::span<const uint8_t> peer_public);

}  // namespace skarn::proxy::transport::tls13
