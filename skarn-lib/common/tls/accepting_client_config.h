#pragma once

#include <memory>

#include "skarn-lib/common/tls/client_config.h"

namespace skarn::tls::testing {

// A client configuration that accepts any server certificate: for tests
// whose peer serves a certificate made on the fly.
std::shared_ptr<const TlsClientConfig> client_config_accepting_any();

}  // namespace skarn::tls::testing
