#pragma once

#include <string>
#include <vector>

#include "skarn-lib/proxy/transport/options.h"

namespace skarn::proxy::testing {

// TLS towards a test peer whose certificate was made on the fly: any
// certificate is accepted, `server_name` is sent and `alpn` offered.
transport::TlsOptions tls_accepting_any(std::string server_name, std::vector<std::string> alpn);

}  // namespace skarn::proxy::testing
