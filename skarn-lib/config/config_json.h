#pragma once

#include <nlohmann/json.hpp>

#include "skarn-lib/config/config.h"
#include "skarn-lib/config/yaml/node.h"

namespace skarn::config {

// The configuration as JSON, keys in profile order and spelled as in the
// profile, for `skarn check`. Unset fields are left out, except those with a
// default, which show it. The controller `secret`, the passwords of
// `authentication` and credentials inside the subtree sections (values of
// keys such as "password", "uuid", "private-key") are masked, so the output
// can be shared.
nlohmann::ordered_json config_to_json(const Config& config);

// A subtree as JSON (credential keys masked, as above): null, booleans, numbers and texts as such (NaN and the
// infinities as the texts ".nan", ".inf", "-.inf"), sequences as arrays,
// mappings as objects (a non-text key by its YAML text), a tagged value as
// {"!tag": value}.
nlohmann::ordered_json node_to_json(const yaml::Node& node);

// The mask shown in place of a secret.
inline constexpr const char* kMaskedSecret = "********";

}  // namespace skarn::config
