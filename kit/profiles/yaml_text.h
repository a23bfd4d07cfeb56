#pragma once

#include <string>
#include <string_view>

namespace kit {

// `text` as a double-quoted YAML scalar: read back it is exactly `text`,
// whatever it holds (quotes, colons, '#', line breaks, control bytes).
std::string yaml_quoted(std::string_view text);

}  // namespace kit
