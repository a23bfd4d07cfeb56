#pragma once

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/config.h"
#include "skarn-lib/config/yaml/node.h"

namespace skarn::config {

// Reads the document tree (merge keys applied) as the top-level record. A tag
// on the top-level value is dropped; null reads as an empty mapping; any
// other non-mapping fails with "invalid type: ..., expected struct Config".
// The raw sections are moved out of `root`. The error is the typed reader's
// (InvalidConfig, read_error.h), without the loader's prefix.
Result<Config> read_config(yaml::Node&& root);

}  // namespace skarn::config
