#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kit/core/error.h"
#include "kit/values/connection_state.h"

namespace app {

// Which part of a connect failed, told from the error's case: the profile,
// the preparation of the configuration and its resources, a TUN device
// this computer does not let the engine use, or (anything else) a provider
// that stopped before it was ready.
kit::ConnectionFailureContext failure_context_of(const kit::Error& error);

// The explanation the user sees for an error: known profile, key-store and
// routing-resource errors become a sentence saying what to do; any other
// error is answered unchanged. `onTransparentAlready`: the Transparent
// engine runs (a switch to TUN went back to it), so no text suggests
// switching to it.
kit::Error describe_connection_error(const kit::Error& error, bool onTransparentAlready = false);

// Why a provider last stopped, as far as the model acts on it: no error,
// another network extension holding the traffic, a failure of its own that
// names no cause (it exited or could not be reached; a retry may work), or
// a cause it reported that a retry meets again (a device it may not
// create, settings it could not apply) until the user changes something.
enum class ProviderDisconnectErrorKind : std::uint8_t {
  none = 0,
  conflict = 1,
  providerFailure = 2,
  reportedCause = 3
};
ProviderDisconnectErrorKind classify_disconnect_error(const std::optional<kit::Error>& error);
std::string_view disconnect_error_kind_name(ProviderDisconnectErrorKind kind);

// The name of a failure context in log lines.
std::string_view failure_context_name(kit::ConnectionFailureContext context);

}  // namespace app
