/*
 * Turns a verifier and an optional client certificate into an OpenSSL client context, and prepares
 * single connections made from it. Without a client certificate the context stays null until ctx()
 * is first called; with one it is made and checked at once. During a handshake the context calls
 * verify_callback, which asks the verifier and leaves a refusal text on the SSL object, where
 * verification_failure finds it. prepare_client_ssl has to run before the handshake, since it sets
 * the name that the check reads.
 */
#include "skarn-lib/common/tls/client_config.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>
#include <new>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/identity.h"

namespace skarn::tls {
namespace {

SkarnError invalid_client_config(std::string text) {
  return SkarnError::io(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

// Reports the earliest queued error and drops the rest, so that leftovers do not show up in a
// later, unrelated report.
std::string client_openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "rejected by the TLS library";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// OpenSSL runs this when an SSL object is freed; `ptr` is null for a connection that stored no
// refusal, and deleting null does nothing.
void free_failure(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

// The slot is registered once per process, on the first call, so the writer in verify_callback and
// the reader in verification_failure use the same index.
int failure_index() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_failure);
  return index;
}

// Takes the place of OpenSSL's whole chain check: 1 accepts the server, 0 ends the handshake.
// `arg` is the verifier pointer that new_client_context registered.
int verify_callback(X509_STORE_CTX* ctx, void* arg) {
  const auto* verifier = static_cast<const DefaultTlsVerifier*>(arg);
  auto result = verifier->verify(ctx);
  if (result.ok()) return 1;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl != nullptr) {
    // Setting the slot does not free its old value, so a text from an earlier check on this SSL
    // object is deleted first.
    delete static_cast<std::string*>(SSL_get_ex_data(ssl, failure_index()));
    SSL_set_ex_data(ssl, failure_index(), new std::string(result.error().display()));
  }
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Needs at least one certificate, since the first is taken as the leaf. The leaf goes in before
// the others because OpenSSL adds chain certificates to the currently selected certificate, and
// before the key so that the two can be compared.
Result<void> use_identity(SSL_CTX* ctx, const TlsIdentity& identity) {
  const auto& leaf = identity.certificates.front();
  if (SSL_CTX_use_certificate_ASN1(ctx, int(leaf.size()), leaf.data()) != 1) {
    return invalid_client_config(fmt::format("invalid mTLS client cert/key: {}", client_openssl_error()));
  }
  for (size_t i = 1; i < identity.certificates.size(); ++i) {
    const auto& der = identity.certificates[i];
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, long(der.size()));
    // On success the context owns `cert`; on failure it is still ours and is freed below, where
    // null is harmless.
    if (cert == nullptr || SSL_CTX_add0_chain_cert(ctx, cert) != 1) {
      X509_free(cert);
      return invalid_client_config(fmt::format("invalid mTLS client cert/key: {}", client_openssl_error()));
    }
  }
  const unsigned char* p = identity.key.der.data();
  EVP_PKEY* pkey = nullptr;
  // The PKCS#1 and SEC1 forms need their key type passed in, while PKCS#8 names its algorithm
  // inside, so there the type is detected.
  switch (identity.key.kind) {
    case PrivateKeyKind::Pkcs1Rsa:
      pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, long(identity.key.der.size()));
      break;
    case PrivateKeyKind::Sec1Ec:
      pkey = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, long(identity.key.der.size()));
      break;
    case PrivateKeyKind::Pkcs8:
      pkey = d2i_AutoPrivateKey(nullptr, &p, long(identity.key.der.size()));
      break;
  }
  if (pkey == nullptr) {
    return invalid_client_config(fmt::format("invalid mTLS client cert/key: {}", client_openssl_error()));
  }
  int used = SSL_CTX_use_PrivateKey(ctx, pkey);
  // The context holds its own reference, so ours is released whether or not the key was accepted.
  EVP_PKEY_free(pkey);
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return invalid_client_config(fmt::format("invalid mTLS client cert/key: {}", client_openssl_error()));
  }
  return ok();
}

// Called by OpenSSL for each problem of the chain check: the missing IP
// address entry is let through (the check goes on with the other ones),
// anything else stays refused.
int tolerate_ip_name_mismatch(int preverified, X509_STORE_CTX* ctx) {
  if (preverified == 1) return 1;
  if (X509_STORE_CTX_get_error(ctx) != X509_V_ERR_IP_ADDRESS_MISMATCH) return 0;
  // Returns an allocated string or null, so it is copied into `name` and then freed.
  char* ip = X509_VERIFY_PARAM_get1_ip_asc(X509_STORE_CTX_get0_param(ctx));
  std::string name = ip != nullptr ? ip : "";
  OPENSSL_free(ip);
  if (name.find(':') != std::string::npos) name = "[" + name + "]";
  log::warn("skarn::tls", "skipping TLS cert name verification for server name: {}", name);
  // Returning 1 alone would leave the mismatch recorded as the result of the check.
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

// A client context that checks the server through `verifier`.
SSL_CTX* new_client_context(const DefaultTlsVerifier& verifier, bool name_tolerant = false) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Takes a reference of its own, so the store stays shared between the context and the verifier.
  SSL_CTX_set1_cert_store(ctx, verifier.store());
  // The callback travels in the X509_STORE_CTX that verify_callback hands to the verifier; null
  // leaves OpenSSL's own verdicts as they are.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, name_tolerant ? tolerate_ip_name_mismatch : nullptr);
  // The context keeps a bare pointer here, so the verifier must outlive it.
  SSL_CTX_set_cert_verify_callback(ctx, verify_callback, const_cast<DefaultTlsVerifier*>(&verifier));
  return ctx;
}

}  // namespace

TlsClientConfig::TlsClientConfig(SSL_CTX* ctx, std::shared_ptr<const DefaultTlsVerifier> verifier,
                                 bool has_client_certificate, bool name_tolerant)
    : ctx_(ctx),
      verifier_(std::move(verifier)),
      has_client_certificate_(has_client_certificate),
      name_tolerant_(name_tolerant) {}

// Frees the context before the verifier_ member is released; a context that was never made is
// null, which OpenSSL accepts.
TlsClientConfig::~TlsClientConfig() { SSL_CTX_free(ctx_); }

SSL_CTX* TlsClientConfig::ctx() const {
  // Connections may ask for the context from several threads at once; one makes it and the others
  // wait. A failed attempt uses up the flag too, so later calls throw again without a retry.
  std::call_once(made_, [this] {
    if (ctx_ == nullptr) ctx_ = new_client_context(*verifier_, name_tolerant_);
  });
  if (ctx_ == nullptr) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  return ctx_;
}

Result<std::shared_ptr<const TlsClientConfig>> load_client_certificate(
    std::shared_ptr<const DefaultTlsVerifier> verifier,
    const std::optional<std::string>& certificate, const std::optional<std::string>& key) {
  if (certificate.has_value() != key.has_value()) {
    return invalid_client_config("tls-cert and tls-key must both be set or both omitted");
  }
  std::optional<TlsIdentity> identity;
  if (certificate) {
    SKARN_TRY(identity, tls_identity_from_pem(*certificate, *key));
  }
  if (!identity) {
    return std::shared_ptr<const TlsClientConfig>(
        std::make_shared<TlsClientConfig>(nullptr, std::move(verifier), false));
  }
  // A client certificate is checked against its key now, so that a bad
  // pair fails the profile and not the first connection.
  SSL_CTX* ctx = new_client_context(*verifier);
  if (ctx == nullptr) return invalid_client_config(client_openssl_error());
  // The config owns the context from here on, and with it the verifier
  // that the context's callback points at.
  auto config = std::make_shared<TlsClientConfig>(ctx, std::move(verifier), true);
  SKARN_TRY_VOID(use_identity(ctx, *identity));
  return std::shared_ptr<const TlsClientConfig>(std::move(config));
}

// Shares the verifier of `base` but not its context: a new one, with the tolerant callback, is
// made on first use.
std::shared_ptr<const TlsClientConfig> name_tolerant_client_config(const TlsClientConfig& base) {
  return std::make_shared<const TlsClientConfig>(nullptr, base.shared_verifier(), false, true);
}

Result<void> prepare_client_ssl(SSL* ssl, std::string_view server_name, bool send_sni) {
  std::string name(server_name);
  // An empty name sets neither SNI nor a name to check on this connection.
  if (name.empty()) return ok();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1) return ok();
  ERR_clear_error();
  if (send_sni && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return invalid_client_config(fmt::format("invalid TLS server name '{}'", name));
  }
  // Set even when `send_sni` is false: leaving the name out of the hello does not drop it from the
  // check.
  if (SSL_set1_host(ssl, name.c_str()) != 1) {
    return invalid_client_config(fmt::format("invalid TLS server name '{}'", name));
  }
  return ok();
}

// Gives a copy, since the stored text dies with the SSL object; call it before SSL_free. Empty
// when the handshake failed for a reason other than the verifier's refusal.
std::optional<std::string> verification_failure(const SSL* ssl) {
  auto* text = static_cast<std::string*>(SSL_get_ex_data(ssl, failure_index()));
  if (text == nullptr) return std::nullopt;
  return *text;
}

}  // namespace skarn::tls
