#include "skarn-lib/common/tls/server_config.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace skarn::tls {
namespace {

SkarnError server_config_rejected(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "server_config_rejected by the TLS library";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return SkarnError::io(std::make_error_code(std::errc::invalid_argument),
                        fmt::format("{}: {}", what, buf));
}

}  // namespace

Result<std::shared_ptr<SSL_CTX>> server_context(const TlsIdentity& identity) {
  if (identity.certificates.empty()) return server_config_rejected("no certificate in the TLS identity");
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return server_config_rejected("cannot create a TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  const auto& leaf = identity.certificates.front();
  if (SSL_CTX_use_certificate_ASN1(ctx.get(), int(leaf.size()), leaf.data()) != 1) {
    return server_config_rejected("invalid certificate");
  }
  for (size_t i = 1; i < identity.certificates.size(); ++i) {
    const auto& der = identity.certificates[i];
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, long(der.size()));
    if (cert == nullptr || SSL_CTX_add0_chain_cert(ctx.get(), cert) != 1) {
      X509_free(cert);
      return server_config_rejected("invalid chain certificate");
    }
  }
  const unsigned char* p = identity.key.der.data();
  long len = long(identity.key.der.size());
  EVP_PKEY* key = nullptr;
  switch (identity.key.kind) {
    case PrivateKeyKind::Pkcs1Rsa: key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len); break;
    case PrivateKeyKind::Sec1Ec: key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len); break;
    case PrivateKeyKind::Pkcs8: key = d2i_AutoPrivateKey(nullptr, &p, len); break;
  }
  if (key == nullptr) return server_config_rejected("invalid private key");
  int used = SSL_CTX_use_PrivateKey(ctx.get(), key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return server_config_rejected("the private key does not match the certificate");
  }
  return ctx;
}

}  // namespace skarn::tls
