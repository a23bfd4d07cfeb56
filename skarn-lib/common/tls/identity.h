#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarn-lib/common/result.h"

namespace skarn::tls {

enum class PrivateKeyKind { Pkcs1Rsa, Pkcs8, Sec1Ec };

struct PrivateKeyDer {
  PrivateKeyKind kind = PrivateKeyKind::Pkcs8;
  std::vector<uint8_t> der;
};

// A certificate chain (DER, in PEM order, the end-entity first) and its key.
struct TlsIdentity {
  std::vector<std::vector<uint8_t>> certificates;
  PrivateKeyDer key;
};

// Each text is PEM content when it contains "-----BEGIN", otherwise the
// path of a PEM file. Errors are Io errors: a file error keeps its code,
// bad PEM content is invalid input.
Result<TlsIdentity> tls_identity_from_pem(std::string_view certificate, std::string_view key);

// A listener's identity: the configured pair, or with neither configured a
// fresh self-signed P-256 identity held only in memory. `protocol` names
// the listener kind in the messages ("anytls", "hysteria2").
Result<TlsIdentity> inbound_tls_identity(const std::optional<std::string>& certificate,
                                         const std::optional<std::string>& key,
                                         std::string_view protocol);

// A new ECDSA P-256 key (PKCS#8) and a self-signed certificate for it, for
// "localhost", valid from an hour ago for one year.
Result<TlsIdentity> self_signed_p256_identity(std::string_view protocol);

}  // namespace skarn::tls
