#pragma once

#include "kit/core/error.h"
#include "kit/values/connection_state.h"

namespace app {

// Which part of a connect failed, told from the error's case: the profile,
// the preparation of the configuration and its resources, or (anything
// else) a provider that stopped before it was ready.
kit::ConnectionFailureContext failure_context_of(const kit::Error& error);

// The explanation the user sees for an error: known profile, key-store and
// routing-resource errors become a sentence saying what to do; any other
// error is answered unchanged.
kit::Error describe_connection_error(const kit::Error& error);

// The name of a failure context in log lines.
std::string_view failure_context_name(kit::ConnectionFailureContext context);

}  // namespace app
