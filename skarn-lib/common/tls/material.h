#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"

struct x509_store_st;

namespace skarn::tls {

using Sha256Fingerprint = std::array<uint8_t, 32>;

// Trust anchors of one CA option; owns an OpenSSL X509_STORE.
class CaRoots {
 public:
  explicit CaRoots(x509_store_st* store) : store_(store) {}
  ~CaRoots();
  CaRoots(const CaRoots&) = delete;
  CaRoots& operator=(const CaRoots&) = delete;
  x509_store_st* store() const { return store_; }
  size_t size() const;

 private:
  x509_store_st* store_;
};

// The client TLS settings of one outbound. A setting that cannot be used
// does not fail the outbound's loading: its text is kept in `load_error`
// and every handshake of the outbound fails with it.
struct TlsMaterial {
  std::optional<std::string> load_error;
  std::shared_ptr<const CaRoots> ca_roots;  // none: the process-wide default store
  bool skip_verification = false;
  std::optional<Sha256Fingerprint> pinned_fingerprint;
};

// A SHA-256 fingerprint written as 64 hexadecimal digits, colons between
// them allowed, surrounding white space ignored.
Result<Sha256Fingerprint> parse_fingerprint(std::string_view text);

// Reads "fingerprint", the CA options "ca" (PEM text or a file path) and
// "ca-str" (PEM text), and "skip-cert-verify". Never fails: a problem is
// logged as "<name>: unusable certificate settings: <reason>" and kept.
TlsMaterial load_tls_material(std::string_view name, bool skip_verification,
                              const std::optional<std::string>& fingerprint,
                              const std::optional<std::string>& ca,
                              const std::optional<std::string>& ca_str);

}  // namespace skarn::tls
