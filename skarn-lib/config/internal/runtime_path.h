#pragma once

#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"

namespace skarn::config {

// A file path named by the profile (a provider's `path`, a database file, the
// dashboard directory) is taken relative to the runtime directory and must
// stay inside it: an empty or absolute path, a NUL byte, or ".." segments
// that climb above the runtime directory are refused with an InvalidConfig
// error naming `key`. The path is normalised lexically: "./rules//a.yaml"
// gives "rules/a.yaml", "rules/../b.yaml" gives "b.yaml".
Result<std::string> checked_runtime_path(std::string_view key, std::string_view path);

}  // namespace skarn::config
