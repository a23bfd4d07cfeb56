/*
 * Turns a fault found while reading YAML into a SkarnError with a uniform text. Wrappers such as
 * missing_field and invalid_type write only the message and pass it to read_error, which takes the
 * position from the node and hands over to read_error_at. That last function alone adds the path
 * prefix and the position, so a change to the layout belongs there. Nothing is kept between calls.
 */
#include "skarn-lib/config/yaml/read_error.h"

#include <fmt/format.h>

#include <cmath>

namespace skarn::config::yaml {

namespace {

// Long texts are cut so that an error never repeats a huge scalar.
constexpr size_t kMaxQuoted = 64;

// Counts source bytes, not escaped output: a text of 64 bytes is quoted whole, while one of 65
// yields its first 64 and then an ellipsis before the closing quote.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  size_t n = 0;
  for (char c : text) {
    if (n++ == kMaxQuoted) {
      out += "...";
      break;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The test above needs the unsigned value: where char is signed, a UTF-8 byte such as 0xc3
      // would be negative, fall below 0x20 and be escaped. A newline comes out as \x0a.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string format_double(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return fmt::format("{}", v);
}

}  // namespace

std::string describe_unexpected(const Node& node) {
  switch (node.kind()) {
    case NodeKind::Null: return "null";
    case NodeKind::Bool: return fmt::format("boolean `{}`", node.as_bool());
    case NodeKind::Int:
      // The sign picks the accessor because the result is dereferenced unchecked; the unsigned one
      // also covers values above the signed 64-bit maximum.
      if (node.is_negative()) return fmt::format("integer `{}`", *node.as_i64());
      return fmt::format("integer `{}`", *node.as_u64());
    case NodeKind::Float: return fmt::format("floating point `{}`", format_double(node.as_double()));
    case NodeKind::String: return "string " + quoted_text(node.text());
    case NodeKind::Sequence: return "sequence";
    case NodeKind::Mapping: return "map";
    case NodeKind::Tagged: return fmt::format("tagged value `!{}`", node.tag());
  }
  // Reached only if kind() returns a value outside the cases above; without a default label,
  // compilers can warn when an enumerator is left unhandled.
  return "value";
}

std::string invalid_type_message(const Node& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected);
}

std::string unknown_variant_message(std::string_view given,
                                    std::span<const std::string_view> expected) {
  // Cut at the same 64 bytes as quoted_text, but with no ellipsis and no escaping; substr clamps,
  // so a shorter text is fine.
  std::string out = fmt::format("unknown variant `{}`, ", given.substr(0, kMaxQuoted));
  if (expected.empty()) return out + "there are no variants";
  if (expected.size() == 1) return out + fmt::format("expected `{}`", expected[0]);
  if (expected.size() == 2) {
    return out + fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  }
  out += "expected one of ";
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", expected[i]);
  }
  return out;
}

SkarnError read_error_at(const Path& path, Mark mark, std::string_view message) {
  std::string text;
  if (!path.is_root()) {
    text = path.to_string();
    text += ": ";
  }
  text += message;
  if (mark.known()) text += fmt::format(" at line {} column {}", mark.line, mark.column);
  return SkarnError::invalid_config(std::move(text));
}

SkarnError read_error(const Path& path, const Node& node, std::string_view message) {
  return read_error_at(path, node.mark(), message);
}

SkarnError invalid_type(const Path& path, const Node& found, std::string_view expected) {
  return read_error(path, found, invalid_type_message(found, expected));
}

SkarnError invalid_value(const Path& path, const Node& found, std::string_view expected) {
  return read_error(path, found,
                    fmt::format("invalid value: {}, expected {}", describe_unexpected(found), expected));
}

SkarnError missing_field(const Path& path, const Node& record, std::string_view field) {
  return read_error(path, record, fmt::format("missing field `{}`", field));
}

SkarnError duplicate_field(const Path& path, const Node& key, std::string_view field) {
  return read_error(path, key, fmt::format("duplicate field `{}`", field));
}

SkarnError unknown_variant(const Path& path, const Node& found, std::string_view given,
                           std::span<const std::string_view> expected) {
  return read_error(path, found, unknown_variant_message(given, expected));
}

SkarnError unknown_variant(const Path& path, const Node& found, std::string_view given,
                           std::initializer_list<std::string_view> expected) {
  // The span borrows the list's backing array, which outlives this call, and the names are copied
  // into the message before it ends.
  return unknown_variant(path, found, given, std::span(expected.begin(), expected.size()));
}

SkarnError untagged_mismatch(const Path& path, const Node& found, std::string_view enum_name) {
  return read_error(path, found,
                    fmt::format("data did not match any variant of untagged enum {}", enum_name));
}

}  // namespace skarn::config::yaml
