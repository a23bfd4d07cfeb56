/*
 * Checks a node's kind before taking its value, so a mismatch becomes an error that carries the
 * path and the expected kind. The name readers reduce a text or a bare tag to one string, look it
 * up in the caller's list and return its index, so the result depends on the order of that list.
 */
#include "skarn-lib/config/yaml/value_reader.h"

namespace skarn::config::yaml {

Result<bool> read_bool(const Node& node, const Path& path) {
  if (!node.is_bool()) return invalid_type(path, node, "a boolean");
  return node.as_bool();
}

Result<std::string> read_string(const Node& node, const Path& path) {
  if (!node.is_string()) return invalid_type(path, node, "a string");
  return node.text();
}

Result<double> read_double(const Node& node, const Path& path) {
  if (!node.is_number()) return invalid_type(path, node, "f64");
  return node.as_double();
}

Result<std::vector<std::string>> read_string_list(const Node& node, const Path& path) {
  return read_list<std::string>(node, path, &read_string);
}

Result<size_t> read_variant(const Node& node, const Path& path,
                            std::span<const std::string_view> names, std::string_view expecting) {
  std::string_view given;
  if (node.is_string()) {
    given = node.text();
  } else if (node.is_tagged() && node.tagged_value().is_null()) {
    // A tag counts only when its content is null: "!rule" is looked up, "!rule 5" is an invalid
    // type.
    given = node.tag();
  } else {
    return invalid_type(path, node, expecting);
  }
  // The match is exact, including case, and the first of two equal names wins.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == given) return i;
  }
  return unknown_variant(path, node, given, names);
}

Result<size_t> read_variant(const Node& node, const Path& path,
                            std::initializer_list<std::string_view> names,
                            std::string_view expecting) {
  // The span only borrows the list, whose elements live until the caller's full expression ends.
  return read_variant(node, path, std::span(names.begin(), names.size()), expecting);
}

Result<size_t> read_tag_field(const Node& node, const Path& path, std::string_view key,
                              std::span<const std::string_view> names) {
  const Node* value = node.find(key);
  // Tested here because read_variant would report a plain null as a wrong type, not as a missing
  // field.
  if (value == nullptr || value->is_null()) return missing_field(path, node, key);
  Path tag_path = path.key(key);
  return read_variant(*value, tag_path, names, "a string");
}

Result<size_t> read_tag_field(const Node& node, const Path& path, std::string_view key,
                              std::initializer_list<std::string_view> names) {
  return read_tag_field(node, path, key, std::span(names.begin(), names.size()));
}

}  // namespace skarn::config::yaml
