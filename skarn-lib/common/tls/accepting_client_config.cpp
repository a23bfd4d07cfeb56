/*
 * Builds a client configuration whose verifier is told to skip verification, with no pin, CA text
 * or client certificate.
 */
#include "skarn-lib/common/tls/accepting_client_config.h"

#include <optional>

#include "skarn-lib/common/tls/material.h"
#include "skarn-lib/common/tls/verifier.h"

namespace skarn::tls::testing {

std::shared_ptr<const TlsClientConfig> client_config_accepting_any() {
  auto material = load_tls_material("test", true, std::nullopt, std::nullopt, std::nullopt);
  // Dereferenced unchecked: with certificate and key both absent, load_client_certificate has no
  // error path.
  return *load_client_certificate(load_ca_roots(material), std::nullopt, std::nullopt);
}

}  // namespace skarn::tls::testing
