#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "skarn-lib/common/result.h"
#include "skarn-lib/config/yaml/node.h"
#include "skarn-lib/config/yaml/path.h"
#include "skarn-lib/config/yaml/read_error.h"

// Typed readers of single values. Each takes the node and its path and gives
// the value or the reader's error (read_error.h). They are strict like the
// profile format: a text is not a number, a number is not a text, null is
// not a boolean. Tags are not looked through unless a reader says so.
namespace skarn::config::yaml {

// A reader of one value of type T; what RecordReader fields and list or map
// elements take.
template <typename T>
using ValueReader = std::function<Result<T>(const Node&, const Path&)>;

// A YAML boolean. Anything else: invalid type, expected "a boolean".
Result<bool> read_bool(const Node& node, const Path& path);

// A YAML text (any quoting). Anything else: invalid type, expected "a string".
Result<std::string> read_string(const Node& node, const Path& path);

// A float or an integer. Anything else: invalid type, expected "f64".
Result<double> read_double(const Node& node, const Path& path);

// The name an integer type has in messages: "u8" ... "u64", "i8" ... "i64".
template <std::integral T>
constexpr std::string_view int_type_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

// A YAML integer that fits T. A non-integer (float, text, null ...): invalid
// type, expected e.g. "u16"; an integer out of range (a negative one for an
// unsigned T): invalid value, expected e.g. "u16".
template <std::integral T>
  requires(!std::same_as<T, bool>)
Result<T> read_int(const Node& node, const Path& path) {
  if (!node.is_int()) return invalid_type(path, node, int_type_name<T>());
  if (node.is_negative()) {
    if constexpr (std::is_signed_v<T>) {
      int64_t v = *node.as_i64();
      if (v >= static_cast<int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(v);
    }
  } else {
    uint64_t v = *node.as_u64();
    if (v <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
  }
  return invalid_value(path, node, int_type_name<T>());
}

// A sequence whose elements are read by `element` (paths "key[i]").
// A non-sequence: invalid type, expected "a sequence".
template <typename T>
Result<std::vector<T>> read_list(const Node& node, const Path& path, const ValueReader<T>& element) {
  if (!node.is_sequence()) return invalid_type(path, node, "a sequence");
  std::vector<T> out;
  out.reserve(node.size());
  for (size_t i = 0; i < node.items().size(); ++i) {
    Path item_path = path.index(i);
    SKARN_TRY(T value, element(node.items()[i], item_path));
    out.push_back(std::move(value));
  }
  return out;
}

Result<std::vector<std::string>> read_string_list(const Node& node, const Path& path);

// A mapping from text keys whose values are read by `value` (paths
// "key.name"). A non-mapping: invalid type, expected "a map"; a key that is
// not a text: invalid type, expected "a string".
template <typename T>
Result<OrderedMap<T>> read_map(const Node& node, const Path& path, const ValueReader<T>& value) {
  if (!node.is_mapping()) return invalid_type(path, node, "a map");
  OrderedMap<T> out;
  out.reserve(node.size());
  for (const auto& entry : node.entries()) {
    if (!entry.key.is_string()) return invalid_type(path, entry.key, "a string");
    Path value_path = path.key(entry.key.text());
    SKARN_TRY(T v, value(entry.value, value_path));
    out.emplace_back(entry.key.text(), std::move(v));
  }
  return out;
}

// One of a fixed list of names, given as a text or as a tag naming it with no
// content (`!rule`); returns the index into `names`. Another text: unknown
// variant listing `names` in order; another kind of value: invalid type,
// expected `expecting` (e.g. "enum RunMode").
Result<size_t> read_variant(const Node& node, const Path& path,
                            std::span<const std::string_view> names, std::string_view expecting);
Result<size_t> read_variant(const Node& node, const Path& path,
                            std::initializer_list<std::string_view> names,
                            std::string_view expecting);

// For records chosen by a key of their own ("type: ss"): the text of `key` in
// the mapping `node`, matched against `names` (index returned). Absent (or
// null): missing field `key`; not one of them: unknown variant listing them.
Result<size_t> read_tag_field(const Node& node, const Path& path, std::string_view key,
                              std::span<const std::string_view> names);
Result<size_t> read_tag_field(const Node& node, const Path& path, std::string_view key,
                              std::initializer_list<std::string_view> names);

// An untagged choice: the first alternative that reads the node wins; when
// none does: "data did not match any variant of untagged enum <enum_name>".
template <typename T>
Result<T> read_untagged(const Node& node, const Path& path, std::string_view enum_name,
                        std::initializer_list<ValueReader<T>> alternatives) {
  for (const auto& alternative : alternatives) {
    auto result = alternative(node, path);
    if (result.ok()) return result;
  }
  return untagged_mismatch(path, node, enum_name);
}

// The default reader of a destination type, used when a RecordReader field
// is given no reader: bool, integers, double, std::string, Node (a copy of
// the subtree), std::vector<T>, OrderedMap<T>; std::optional<T> reads null as
// nullopt and anything else as T.
template <typename T>
struct DefaultReader;

template <typename T>
Result<T> read_value(const Node& node, const Path& path) {
  return DefaultReader<T>::read(node, path);
}

template <>
struct DefaultReader<bool> {
  static Result<bool> read(const Node& n, const Path& p) { return read_bool(n, p); }
};
template <std::integral T>
  requires(!std::same_as<T, bool>)
struct DefaultReader<T> {
  static Result<T> read(const Node& n, const Path& p) { return read_int<T>(n, p); }
};
template <>
struct DefaultReader<double> {
  static Result<double> read(const Node& n, const Path& p) { return read_double(n, p); }
};
template <>
struct DefaultReader<std::string> {
  static Result<std::string> read(const Node& n, const Path& p) { return read_string(n, p); }
};
template <>
struct DefaultReader<Node> {
  static Result<Node> read(const Node& n, const Path&) { return n; }
};
template <typename T>
struct DefaultReader<std::vector<T>> {
  static Result<std::vector<T>> read(const Node& n, const Path& p) {
    return read_list<T>(n, p, &read_value<T>);
  }
};
template <typename T>
struct DefaultReader<std::vector<std::pair<std::string, T>>> {
  static Result<OrderedMap<T>> read(const Node& n, const Path& p) {
    return read_map<T>(n, p, &read_value<T>);
  }
};
template <typename T>
struct DefaultReader<std::optional<T>> {
  static Result<std::optional<T>> read(const Node& n, const Path& p) {
    if (n.is_null()) return std::optional<T>();
    SKARN_TRY(T value, read_value<T>(n, p));
    return std::optional<T>(std::move(value));
  }
};

}  // namespace skarn::config::yaml
