#pragma once

#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"

namespace skarn::config {

// A file path named by the profile (a provider's `path`, a database file, the
// dashboard directory) is taken relative to the runtime directory and must
// stay inside it: an empty or absolute path, a NUL byte, or a ".." segment
// is refused with an InvalidConfig error naming `key`. "." segments and
// repeated slashes are dropped, so "./rules//a.yaml" gives "rules/a.yaml".
Result<std::string> checked_runtime_path(std::string_view key, std::string_view path);

}  // namespace skarn::config
