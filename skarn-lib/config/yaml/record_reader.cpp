/*
 * Walks a YAML node against the fields declared on a RecordReader and calls each matching field's
 * handler, which writes straight into the caller's destination. read() picks the mapping or
 * sequence form, and read_elements() does the positional work for it and for KindedRecord, which
 * first settles the kind and then lends its node to a reader. The first error ends the walk, so
 * destinations filled before it keep their new values.
 */
#include "skarn-lib/config/yaml/record_reader.h"

#include <fmt/format.h>

#include "skarn-lib/config/yaml/read_error.h"

namespace skarn::config::yaml {

RecordReader& RecordReader::also(std::string_view second_spelling) {
  if (!fields_.empty()) fields_.back().second_spelling = second_spelling;
  return *this;
}

// Peels nested tags but stops at one whose content is null: `!p 8` becomes 8, while `!direct`
// stays a tagged node and so is not taken for an absent value.
const Node& RecordReader::value_of(const Node& value) const {
  if (!through_tags_) return value;
  const Node* n = &value;
  while (n->is_tagged() && !n->tagged_value().is_null()) n = &n->tagged_value();
  return *n;
}

Result<void> RecordReader::read_elements(std::span<const Node> elements, const Node& node,
                                         const Path& path, size_t first_index) {
  // Element by element, so that a bad element before the end is reported
  // before a wrong length.
  auto wrong_length = [&] {
    return read_error(path, node,
                      fmt::format("invalid length {}, expected {} with {} elements",
                                  elements.size(), expecting_, fields_.size()));
  };
  for (size_t i = 0; i < fields_.size(); ++i) {
    // Tested only once field i is due: for three fields, `[a, 80]` has both elements read before
    // the length error.
    if (i >= elements.size()) return wrong_length();
    const Field& field = fields_[i];
    const Node& value = value_of(elements[i]);
    // A required field has no absent form here: its reader sees the null.
    if (value.is_null() && !field.required && field.on_null != OnNull::PassToReader) continue;
    SKARN_TRY_VOID(field.handle(value, path.index(first_index + i)));
  }
  if (elements.size() > fields_.size()) return wrong_length();
  return ok();
}

Result<void> RecordReader::read(const Node& record, const Path& path, NullRecord on_null) {
  const Node& node = value_of(record);
  if (positional_ && node.is_sequence()) return read_elements(node.items(), node, path);
  if (node.is_null() && on_null == NullRecord::Empty) {
    for (const Field& f : fields_) {
      if (f.required) return missing_field(path, node, f.key);
    }
    return ok();
  }
  if (!node.is_mapping()) return invalid_type(path, node, expecting_);

  // Records have a few dozen fields at most; a flag per field is enough.
  std::vector<uint8_t> seen(fields_.size(), 0);
  // A skipped null marks its field as seen but not given, so a required one is still reported
  // missing and a second spelling after it is still a duplicate.
  std::vector<uint8_t> given(fields_.size(), 0);
  for (const auto& entry : node.entries()) {
    if (!entry.key.is_string()) return invalid_type(path, entry.key, "field identifier");
    const std::string& key = entry.key.text();
    size_t i = 0;
    for (; i < fields_.size(); ++i) {
      // The emptiness test keeps an empty key in the document from matching a field that has no
      // second spelling.
      if (fields_[i].key == key ||
          (!fields_[i].second_spelling.empty() && fields_[i].second_spelling == key)) {
        break;
      }
    }
    if (i == fields_.size()) continue;  // not ours: skipped
    const Field& field = fields_[i];
    if (seen[i]) return duplicate_field(path, entry.key, field.key);
    seen[i] = 1;
    const Node& value = value_of(entry.value);
    if (value.is_null() && field.on_null != OnNull::PassToReader) continue;
    given[i] = 1;
    // Uses the declared key even if the document wrote the second spelling, so error paths are
    // uniform.
    Path field_path = path.key(field.key);
    SKARN_TRY_VOID(field.handle(value, field_path));
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].required && !given[i]) return missing_field(path, node, fields_[i].key);
  }
  return ok();
}

Result<KindedRecord> KindedRecord::read(const Node& node, const Path& path, std::string_view key,
                                        std::span<const std::string_view> kinds,
                                        std::string_view expecting) {
  if (node.is_mapping()) {
    SKARN_TRY(size_t kind, read_tag_field(node, path, key, kinds));
    return KindedRecord(node, path, kind);
  }
  if (!node.is_sequence()) return invalid_type(path, node, expecting);
  // Must come before front(), and read_fields relies on it too: subspan(1) needs at least one
  // element.
  if (node.items().empty()) return missing_field(path, node, key);
  SKARN_TRY(size_t kind, read_variant(node.items().front(), path.index(0), kinds, "a string"));
  return KindedRecord(node, path, kind);
}

Result<KindedRecord> KindedRecord::read(const Node& node, const Path& path, std::string_view key,
                                        std::initializer_list<std::string_view> kinds,
                                        std::string_view expecting) {
  return read(node, path, key, std::span(kinds.begin(), kinds.size()), expecting);
}

Result<void> KindedRecord::read_fields(RecordReader& reader) const {
  if (node_->is_mapping()) return reader.read(*node_, *path_);
  // Index 1 keeps paths true to the document: in `[b, y, 2]` the first field, y, is reported as
  // element 1, not 0.
  return reader.read_elements(std::span(node_->items()).subspan(1), *node_, *path_, 1);
}

}  // namespace skarn::config::yaml
