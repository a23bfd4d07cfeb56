#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/common/tls/material.h"

struct x509_store_ctx_st;

namespace skarn::tls {

// Decides whether a server's certificate is accepted, in this order: a
// stored load error rejects; a pinned fingerprint accepts exactly the
// server whose end-entity certificate has that SHA-256 (a pin is never
// matched against the intermediates the server sends along, since anyone
// may present a copy of a public intermediate); skip-verification accepts;
// otherwise the chain, validity and server name are checked against the
// roots.
class DefaultTlsVerifier {
 public:
  DefaultTlsVerifier(std::optional<std::string> load_error,
                     std::shared_ptr<const CaRoots> roots,
                     std::optional<Sha256Fingerprint> pinned, bool skip_verification)
      : load_error_(std::move(load_error)), roots_(std::move(roots)), pinned_(pinned),
        skip_(skip_verification) {}

  const std::optional<std::string>& load_error() const { return load_error_; }
  const std::optional<Sha256Fingerprint>& pinned_sha256() const { return pinned_; }
  bool skip_verification() const { return skip_; }
  // The trust store: the CA option's roots, or the process-wide default
  // store (the system's trust store, loaded once).
  x509_store_st* store() const;

  // Checks a chain in an OpenSSL verification context whose certificate is
  // the server's end-entity certificate and whose parameters carry the
  // expected name. Runs the standard verification only when it is needed.
  Result<void> verify(x509_store_ctx_st* ctx) const;

  // The same check over DER certificates, for a server name (a DNS name or
  // an IP literal; empty: no name check).
  Result<void> verify_der(std::span<const uint8_t> end_entity,
                          const std::vector<std::vector<uint8_t>>& intermediates,
                          std::string_view server_name) const;

  std::string debug() const;

 private:
  std::optional<std::string> load_error_;
  std::shared_ptr<const CaRoots> roots_;
  std::optional<Sha256Fingerprint> pinned_;
  bool skip_;
};

std::shared_ptr<DefaultTlsVerifier> load_ca_roots(const TlsMaterial& material);

}  // namespace skarn::tls
