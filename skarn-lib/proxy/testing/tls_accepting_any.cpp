/*
 * Builds TLS client options from a server name and an ALPN list, plugging in the test client
 * configuration that accepts any certificate.
 */
#include "skarn-lib/proxy/testing/tls_accepting_any.h"

#include "skarn-lib/common/tls/accepting_client_config.h"

namespace skarn::proxy::testing {

transport::TlsOptions tls_accepting_any(std::string server_name, std::vector<std::string> alpn) {
  transport::TlsOptions tls;
  tls.server_name = std::move(server_name);
  tls.alpn = std::move(alpn);
  tls.client_config = tls::testing::client_config_accepting_any();
  return tls;
}

}  // namespace skarn::proxy::testing
