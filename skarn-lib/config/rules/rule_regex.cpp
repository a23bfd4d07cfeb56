/*
 * Matches text in two steps: a cheap check of the required literals, then an RE2 program that the
 * matcher either owns or borrows from the shared cache. Compiling builds the program in both
 * cases, so a bad expression fails there and not at its first match.
 */
#include "skarn-lib/config/rules/rule_regex.h"

#include <re2/re2.h>

#include "skarn-lib/config/rules/regex_program_cache.h"

namespace skarn::config {

RegexMatcher::~RegexMatcher() = default;

bool RegexMatcher::partial_match(std::string_view source, std::string_view text) const {
  if (!literals.admits(text)) return false;
  const re2::RE2* program = compiled.get();
  // Keeps the borrowed program alive until the match is done, even if the cache drops it
  // meanwhile.
  std::shared_ptr<const re2::RE2> borrowed;
  if (!program) {
    borrowed = RegexProgramCache::shared().get(source);
    program = borrowed.get();
  }
  return program && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *program);
}

Result<RuleRegex> RuleRegex::compile(std::string_view source) {
  auto compiled = std::make_unique<const re2::RE2>(re2::StringPiece(source.data(), source.size()),
                                                   RegexProgramCache::options());
  if (!compiled->ok()) return SkarnError::invalid_config(compiled->error());
  auto matcher = std::make_shared<RegexMatcher>();
  matcher->literals = required_literals(source);
  // Otherwise dropped at once, on the thread that built it, so that the
  // next expression's program takes the same memory.
  if (matcher->literals.empty()) matcher->compiled = std::move(compiled);
  return RuleRegex{std::string(source), std::move(matcher)};
}

}  // namespace skarn::config
