#pragma once

#include <memory>

#include "skarn-lib/common/result.h"
#include "skarn-lib/common/tls/identity.h"

struct ssl_ctx_st;

namespace skarn::tls {

// A server TLS context (TLS 1.2 and 1.3) presenting a listener's identity.
// The error is an invalid-input Io error naming the TLS library's reason.
Result<std::shared_ptr<ssl_ctx_st>> server_context(const TlsIdentity& identity);

}  // namespace skarn::tls
