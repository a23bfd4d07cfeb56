#pragma once

#include <optional>

#include "skarn-lib/session/outbound_interface.h"

namespace skarn::proxy::tun {

// The engine's default outbound interface; when none is stored yet, a fresh
// choice is stored first. None when the host has no usable interface.
std::optional<session::OutboundInterface> current_outbound_interface();

}  // namespace skarn::proxy::tun
