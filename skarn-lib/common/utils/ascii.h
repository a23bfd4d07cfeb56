#pragma once

#include <algorithm>
#include <string_view>

namespace skarn::utils {

// ASCII case folding of byte strings: only 'A'..'Z' change, so names with
// other bytes compare as the bytes they are.
inline char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

inline bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

}  // namespace skarn::utils
