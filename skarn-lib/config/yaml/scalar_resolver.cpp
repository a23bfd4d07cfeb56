/*
 * Turns the text of an unquoted YAML scalar into a typed node by testing the possible kinds in a
 * fixed order: null, boolean, integer, float, infinity or NaN, and last plain text. Only text that
 * starts with a digit, a sign or a dot goes through the number tests. A mismatch there falls
 * through to the next test, so a malformed number such as "1.2.3" ends as text and is no error.
 */
#include "skarn-lib/config/yaml/scalar_resolver.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <string>

namespace skarn::config::yaml {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits in `base` only, at least one; nullopt on overflow or a bad digit.
std::optional<uint64_t> parse_unsigned(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  // For an unsigned type from_chars takes no sign and no leading space. The pointer test rejects
  // text that was read only in part, and a value above 64 bits fails through `ec`.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Accepts decimal forms only, which keeps hex floats and words such as "inf" away from strtod,
// since it would read them. One digit on either side of the dot is enough: "1." and ".5" pass, "."
// and "1e" do not.
bool looks_like_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

Node with_text(Node node, std::string_view text) {
  node.set_source_text(std::string(text));
  return node;
}

}  // namespace

Node resolve_plain_scalar(std::string_view text, Mark mark) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return with_text(Node::null(mark), text);
  }
  if (text == "true" || text == "True" || text == "TRUE") return with_text(Node::boolean(true, mark), text);
  if (text == "false" || text == "False" || text == "FALSE") {
    return with_text(Node::boolean(false, mark), text);
  }

  char first = text.front();
  if (is_digit(first) || first == '+' || first == '-' || first == '.') {
    bool negative = first == '-';
    std::string_view body = (first == '+' || first == '-') ? text.substr(1) : text;
    int base = 10;
    // A bare "0x" is too short for a prefix, keeps base 10 and ends as text. The sign is already
    // off, so "-0x10" gives -16.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      body = body.substr(2);
    }
    bool all_digits = !body.empty();
    for (char c : body) {
      bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                           : (c >= '0' && c < static_cast<char>('0' + std::min(base, 10)));
      if (!ok) {
        all_digits = false;
        break;
      }
    }
    if (all_digits) {
      if (auto v = parse_unsigned(body, base)) {
        if (!negative) return with_text(Node::unsigned_integer(*v, mark), text);
        // A negative magnitude may reach 2^63, one more than the int64_t maximum. Subtracting from
        // 0 in unsigned arithmetic wraps without overflow, so 2^63 becomes the int64_t minimum.
        if (*v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
          return with_text(Node::integer(static_cast<int64_t>(0 - *v), mark), text);
        }
      }
      if (base == 10) {  // too large for 64 bits: a float, as YAML readers do
        return with_text(Node::floating(std::strtod(std::string(text).c_str(), nullptr), mark), text);
      }
      // A prefixed number out of range stays text, for example "-0x8000000000000001".
      return with_text(Node::string(std::string(text), mark, ScalarStyle::Plain), text);
    }
    if (looks_like_float(text)) {
      return with_text(Node::floating(std::strtod(std::string(text).c_str(), nullptr), mark), text);
    }
    std::string_view special = (first == '+' || first == '-') ? text.substr(1) : text;
    if (special == ".inf" || special == ".Inf" || special == ".INF") {
      double inf = std::numeric_limits<double>::infinity();
      return with_text(Node::floating(negative ? -inf : inf, mark), text);
    }
    // Compared with the whole text, so "+.nan" stays text although "+.inf" is a number.
    if (text == ".nan" || text == ".NaN" || text == ".NAN") {
      return with_text(Node::floating(std::numeric_limits<double>::quiet_NaN(), mark), text);
    }
  }
  return Node::string(std::string(text), mark, ScalarStyle::Plain);
}

}  // namespace skarn::config::yaml
