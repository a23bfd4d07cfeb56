#pragma once

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/config.h"
#include "skarn-lib/config/dns/interface_lookup.h"
#include "skarn-lib/config/internal/internal_config.h"

namespace skarn::config {

// Turns the raw record into the engine's configuration: reads the sections
// kept as subtrees, gives values their meaning, adds the built-in outbounds
// and the port listeners, parses the rules and checks every reference. The
// first fault ends it with an InvalidConfig error (a tun fault is kept in
// the result instead). A section that does not read fails with
// "could not parse config content: " and the reader's message, as if the
// profile had failed to read.
Result<InternalConfig> convert_raw_config(Config config,
                                          const InterfaceLookup& interfaces = system_interface_lookup());

}  // namespace skarn::config
