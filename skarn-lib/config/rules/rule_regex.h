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

// How a rule's expression is matched. Profiles carry thousands of
// expressions and a compiled program costs some 2 KB, so one whose literals
// (RegexLiterals) rule out most texts keeps no program of its own: a text
// that passes them borrows one from the shared RegexProgramCache. The
// answer is the program's in every case.
struct RegexMatcher {
  RegexLiterals literals;
  // Kept only when the literals say nothing.
  std::unique_ptr<const re2::RE2> compiled;

  ~RegexMatcher();
  bool partial_match(std::string_view source, std::string_view text) const;
};

// A regular expression of a rule, checked to compile, with its source.
// Copies share one matcher; the record stays the size of two pointers
// beside its source, as rule records are many.
struct RuleRegex {
  std::string source;
  std::shared_ptr<const RegexMatcher> matcher;

  // Fails with the regular-expression library's message.
  static Result<RuleRegex> compile(std::string_view source);
  // The expression finds a match somewhere in `text`.
  bool partial_match(std::string_view text) const { return matcher && matcher->partial_match(source, text); }
};

}  // namespace skarn::config
