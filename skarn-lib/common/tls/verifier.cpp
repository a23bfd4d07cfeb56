#include "skarn-lib/common/tls/verifier.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "skarn-lib/common/utils/digest.h"
#include "skarn-lib/common/utils/hex.h"

namespace skarn::tls {
namespace {

X509_STORE* default_store() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    ERR_clear_error();
    return s;
  }();
  return store;
}

SkarnError rejected(std::string text) {
  return SkarnError::io(std::make_error_code(std::errc::permission_denied), std::move(text));
}

std::vector<uint8_t> der_of(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

}  // namespace

X509_STORE* DefaultTlsVerifier::store() const {
  return roots_ ? roots_->store() : default_store();
}

Result<void> DefaultTlsVerifier::verify(X509_STORE_CTX* ctx) const {
  if (load_error_) return rejected(*load_error_);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf == nullptr) return rejected("the server sent no certificate");
  if (pinned_) {
    auto digest = utils::sha256(der_of(leaf));
    if (std::equal(digest.begin(), digest.end(), pinned_->begin())) return ok();
    return rejected(fmt::format("certificate fingerprint mismatch: server presented {}",
                                utils::encode_hex(digest)));
  }
  if (skip_) return ok();
  if (X509_verify_cert(ctx) == 1) return ok();
  int err = X509_STORE_CTX_get_error(ctx);
  ERR_clear_error();
  return rejected(fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(err)));
}

Result<void> DefaultTlsVerifier::verify_der(std::span<const uint8_t> end_entity,
                                            const std::vector<std::vector<uint8_t>>& intermediates,
                                            std::string_view server_name) const {
  auto parse = [](std::span<const uint8_t> der) {
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, long(der.size()));
  };
  X509* leaf = parse(end_entity);
  if (leaf == nullptr) {
    ERR_clear_error();
    return rejected("invalid peer certificate: bad DER encoding");
  }
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const auto& der : intermediates) {
    if (X509* c = parse(der)) sk_X509_push(chain, c);
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store(), leaf, chain);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (!server_name.empty()) {
    std::string name(server_name);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      ERR_clear_error();
      X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
    }
  }
  auto result = verify(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(chain, X509_free);
  X509_free(leaf);
  return result;
}

std::string DefaultTlsVerifier::debug() const {
  return fmt::format("DefaultTlsVerifier {{ load_error: {}, pinned_sha256: {}, skip: {} }}",
                     load_error_ ? fmt::format("\"{}\"", *load_error_) : "None",
                     pinned_ ? utils::encode_hex(std::span<const uint8_t>(*pinned_)) : "None",
                     skip_);
}

std::shared_ptr<DefaultTlsVerifier> load_ca_roots(const TlsMaterial& material) {
  return std::make_shared<DefaultTlsVerifier>(material.load_error, material.ca_roots,
                                              material.pinned_fingerprint,
                                              material.skip_verification);
}

}  // namespace skarn::tls
