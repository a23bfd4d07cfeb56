#pragma once

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/dns/interface_lookup.h"
#include "skarn-lib/config/internal/internal_config.h"
#include "skarn-lib/config/load_config.h"

namespace skarn::config {

// The whole road from a configuration source to the engine's configuration;
// the same as load_config (load_config.h), kept under this name for its
// callers.
Result<InternalConfig> load_internal_config(
    ConfigSource source, const InterfaceLookup& interfaces = system_interface_lookup());

}  // namespace skarn::config
