#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-lib/common/tls/verifier.h"

struct ssl_ctx_st;
struct ssl_st;

namespace skarn::tls {

// A finished client TLS configuration: an OpenSSL context whose server
// certificate check is the verifier's, with an optional client certificate.
// Shared by every connection of one outbound; a connection keeps the
// config alive as long as its SSL object, since the context's callback
// refers to the verifier the config owns.
//
// Without a client certificate the context is made on first use: a
// profile of thousands of TLS proxies, most never dialled, would otherwise
// spend most of its start-up (and megabytes) in OpenSSL context set-up.
class TlsClientConfig {
 public:
  // `ctx` is a finished context, or null to make one on first use.
  TlsClientConfig(ssl_ctx_st* ctx, std::shared_ptr<const DefaultTlsVerifier> verifier,
                  bool has_client_certificate, bool name_tolerant = false);
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  // Never null; throws std::bad_alloc when OpenSSL cannot allocate one.
  ssl_ctx_st* ctx() const;
  const DefaultTlsVerifier& verifier() const { return *verifier_; }
  bool has_client_certificate() const { return has_client_certificate_; }
  bool name_tolerant() const { return name_tolerant_; }
  const std::shared_ptr<const DefaultTlsVerifier>& shared_verifier() const { return verifier_; }

 private:
  mutable std::once_flag made_;
  mutable ssl_ctx_st* ctx_;
  std::shared_ptr<const DefaultTlsVerifier> verifier_;
  bool has_client_certificate_;
  bool name_tolerant_;
};

// Builds the client configuration over the verifier; with "tls-cert" and
// "tls-key" (PEM text or file paths) it presents that client certificate.
// Only one of them: the invalid-input error "tls-cert and tls-key must both
// be set or both omitted".
Result<std::shared_ptr<const TlsClientConfig>> load_client_certificate(
    std::shared_ptr<const DefaultTlsVerifier> verifier,
    const std::optional<std::string>& certificate, const std::optional<std::string>& key);

// The trust of `base` (its verifier; `base` must present no client
// certificate), except that a server reached by an IP address whose
// certificate does not list that address is accepted with the warning
// "skipping TLS cert name verification for server name: {}". The chain,
// validity and signatures still decide: only the address check gives way,
// for servers that publish a name certificate but are configured by IP.
std::shared_ptr<const TlsClientConfig> name_tolerant_client_config(const TlsClientConfig& base);

// Prepares one connection: the server name to send (when `send_sni` and
// the name is not an IP literal) and to check the certificate against.
Result<void> prepare_client_ssl(ssl_st* ssl, std::string_view server_name, bool send_sni = true);

// Why the verifier refused the server of a failed handshake, if it did.
std::optional<std::string> verification_failure(const ssl_st* ssl);

}  // namespace skarn::tls
