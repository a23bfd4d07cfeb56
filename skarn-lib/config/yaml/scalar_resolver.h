#pragma once

#include <string_view>

#include "skarn-lib/config/yaml/node.h"

namespace skarn::config::yaml {

// The node a plain (unquoted, untagged) scalar stands for, by the YAML 1.2
// core rules: null ("", "~", "null", "Null", "NULL"), boolean ("true",
// "True", "TRUE" and the false forms), integer (decimal with an optional
// sign, "0x", "0o", "0b"), float ("1.5", "1e3", ".inf", "-.Inf", ".nan" ...;
// also an integer too large for 64 bits), else a text. The node keeps `text`
// as its source text.
Node resolve_plain_scalar(std::string_view text, Mark mark);

}  // namespace skarn::config::yaml
