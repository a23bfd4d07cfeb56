#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skarn::config {

// Texts that every string an expression finds a match in must hold, read
// from the expression's source: a compiled program costs some 2 KB, and
// checking these first lets most names skip it. The reading is
// conservative: whatever it does not fully understand (alternation at the
// top, flags, escapes other than punctuation and the common classes,
// non-ASCII bytes, POSIX classes) leaves it with nothing known, and the
// program then decides every name.
struct RegexLiterals {
  std::string prefix;              // the text begins with it ("^abc")
  std::string suffix;              // the text ends with it ("abc$")
  std::vector<std::string> inner;  // the text contains each

  bool empty() const { return prefix.empty() && suffix.empty() && inner.empty(); }
  // False when `text` cannot hold a match; true says nothing.
  bool admits(std::string_view text) const;
};

// For an expression that compiles with the default options (case-sensitive,
// UTF-8, `^` and `$` at the ends of the text only).
RegexLiterals required_literals(std::string_view pattern);

}  // namespace skarn::config
