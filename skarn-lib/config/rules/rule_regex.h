#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/rules/regex_literals.h"

namespace re2 {
class RE2;
}

namespace skarn::config {

// A regular expression of a rule, checked to compile, with its source.
// Profiles carry thousands of them and a compiled program costs some 2 KB,
// so one whose literals (see RegexLiterals) rule out most texts keeps no
// program of its own: a text that passes them borrows one from the shared
// RegexProgramCache. The answer is the program's in every case.
struct RuleRegex {
  std::string source;
  RegexLiterals literals;
  // Kept only when the literals say nothing.
  std::shared_ptr<const re2::RE2> compiled;

  // Fails with the regular-expression library's message.
  static Result<RuleRegex> compile(std::string_view source);
  // The expression finds a match somewhere in `text`.
  bool partial_match(std::string_view text) const;
};

}  // namespace skarn::config
