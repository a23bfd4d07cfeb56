#pragma once

#include <string>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"

namespace skarn::config::proxy {

// A text that holds a credential (password, key, UUID, pre-shared key,
// one-time-code secret). Like the plain text reader, except that a value of
// the wrong kind is described by its kind alone ("invalid type: integer,
// expected a string"), so that the credential never reaches an error text.
Result<std::string> read_secret(const yaml::Node& node, const yaml::Path& path);

}  // namespace skarn::config::proxy
