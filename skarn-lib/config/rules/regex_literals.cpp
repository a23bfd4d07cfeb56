#include "skarn-lib/config/rules/regex_literals.h"

#include <string_view>

namespace skarn::config {

namespace {

constexpr std::size_t kUnsure = std::string_view::npos;

bool is_ascii_punct(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '!' && u <= '/') || (u >= ':' && u <= '@') || (u >= '[' && u <= '`') || (u >= '{' && u <= '~');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "{n}", "{n,}" or "{n,m}" at p[i]: its length, and whether n is above 0;
// 0 for any other "{", which the expression reads as a literal.
std::size_t repetition(std::string_view p, std::size_t i, bool& at_least_once) {
  std::size_t j = i + 1;
  bool digits = false;
  bool nonzero = false;
  for (; j < p.size() && is_digit(p[j]); ++j) {
    digits = true;
    nonzero = nonzero || p[j] != '0';
  }
  if (!digits) return 0;
  if (j < p.size() && p[j] == ',') {
    for (++j; j < p.size() && is_digit(p[j]); ++j) {
    }
  }
  if (j >= p.size() || p[j] != '}') return 0;
  at_least_once = nonzero;
  return j + 1 - i;
}

// The position after the class that opens at p[i], or kUnsure.
std::size_t skip_class(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') return kUnsure;  // "[]a]": left alone
  while (j < p.size()) {
    const char c = p[j];
    if (c == '\\') {
      if (j + 1 < p.size() && p[j + 1] == 'Q') return kUnsure;
      j += 2;
      continue;
    }
    if (c == '[' && j + 1 < p.size() && p[j + 1] == ':') return kUnsure;  // "[[:alpha:]]"
    if (c == ']') return j + 1;
    ++j;
  }
  return kUnsure;
}

// The position after the group that opens at p[i], or kUnsure.
std::size_t skip_group(std::string_view p, std::size_t i) {
  int depth = 0;
  for (std::size_t j = i; j < p.size();) {
    const char c = p[j];
    if (c == '\\') {
      if (j + 1 < p.size() && p[j + 1] == 'Q') return kUnsure;  // "\Q...\E" may hold ")"
      j += 2;
      continue;
    }
    if (c == '[') {
      j = skip_class(p, j);
      if (j == kUnsure) return kUnsure;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return j + 1;
    }
    ++j;
  }
  return kUnsure;
}

}  // namespace

bool RegexLiterals::admits(std::string_view text) const {
  if (!text.starts_with(prefix) || !text.ends_with(suffix)) return false;
  for (const auto& piece : inner) {
    if (text.find(piece) == std::string_view::npos) return false;
  }
  return true;
}

// Walks the top level of the expression as a sequence of atoms: runs of
// literal characters between the other atoms are required as they stand.
// A quantifier that allows none drops the character it follows; groups,
// classes and escapes are atoms that end a run and are not looked into.
RegexLiterals required_literals(std::string_view p) {
  RegexLiterals out;
  std::string run;
  bool run_at_start = false;  // the run began right after a leading "^"
  bool last_literal = false;  // the atom before a quantifier is run.back()
  std::size_t i = 0;
  if (!p.empty() && p[0] == '^') {
    run_at_start = true;
    i = 1;
  }
  auto flush = [&] {
    if (!run.empty()) {
      if (run_at_start) {
        out.prefix = run;
      } else {
        out.inner.push_back(run);
      }
    }
    run.clear();
    run_at_start = false;
    last_literal = false;
  };
  auto quantified = [&](bool at_least_once) {
    if (last_literal && !at_least_once) run.pop_back();
    flush();
  };
  while (i < p.size()) {
    const char c = p[i];
    if (static_cast<unsigned char>(c) >= 0x80) return {};
    switch (c) {
      case '|':
      case ')':
        return {};
      case '.':
        flush();
        ++i;
        break;
      case '[': {
        const std::size_t end = skip_class(p, i);
        if (end == kUnsure) return {};
        flush();
        i = end;
        break;
      }
      case '(': {
        // "(?:" and "(?P<name>" are groups; any other "(?" sets flags that
        // may change how what follows reads.
        if (i + 1 < p.size() && p[i + 1] == '?' && !(i + 2 < p.size() && (p[i + 2] == ':' || p[i + 2] == 'P'))) {
          return {};
        }
        const std::size_t end = skip_group(p, i);
        if (end == kUnsure) return {};
        flush();
        i = end;
        break;
      }
      case '\\': {
        if (i + 1 >= p.size()) return {};
        const char e = p[i + 1];
        if (is_ascii_punct(e)) {
          run.push_back(e);
          last_literal = true;
        } else if (std::string_view("dDwWsSbBAz").find(e) != std::string_view::npos) {
          flush();
        } else {
          return {};
        }
        i += 2;
        break;
      }
      case '*':
      case '?':
        quantified(false);
        ++i;
        if (i < p.size() && p[i] == '?') ++i;  // non-greedy
        break;
      case '+':
        quantified(true);
        ++i;
        if (i < p.size() && p[i] == '?') ++i;
        break;
      case '{': {
        bool at_least_once = false;
        const std::size_t length = repetition(p, i, at_least_once);
        if (length == 0) return {};
        quantified(at_least_once);
        i += length;
        if (i < p.size() && p[i] == '?') ++i;
        break;
      }
      case '^':
        flush();
        ++i;
        break;
      case '$':
        if (i + 1 == p.size()) {
          if (!run.empty()) {
            if (run_at_start) out.prefix = run;
            out.suffix = run;
          }
          run.clear();
          run_at_start = false;
        } else {
          flush();
        }
        ++i;
        break;
      default:
        run.push_back(c);
        last_literal = true;
        ++i;
        break;
    }
  }
  flush();
  return out;
}

}  // namespace skarn::config
