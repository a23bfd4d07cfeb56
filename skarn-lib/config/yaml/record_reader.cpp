#include "skarn-lib/config/yaml/record_reader.h"

#include "skarn-lib/config/yaml/read_error.h"

namespace skarn::config::yaml {

RecordReader& RecordReader::add(std::string_view key, bool required, OnNull on_null,
                                Handler handle) {
  fields_.push_back(Field{key, {}, required, on_null, std::move(handle)});
  return *this;
}

RecordReader& RecordReader::also(std::string_view second_spelling) {
  if (!fields_.empty()) fields_.back().second_spelling = second_spelling;
  return *this;
}

Result<void> RecordReader::read(const Node& node, const Path& path, NullRecord on_null) {
  if (node.is_null() && on_null == NullRecord::Empty) {
    for (const Field& f : fields_) {
      if (f.required) return missing_field(path, node, f.key);
    }
    return ok();
  }
  if (!node.is_mapping()) return invalid_type(path, node, expecting_);

  // Records have a few dozen fields at most; a flag per field is enough.
  std::vector<uint8_t> seen(fields_.size(), 0);
  std::vector<uint8_t> given(fields_.size(), 0);
  for (const auto& entry : node.entries()) {
    if (!entry.key.is_string()) return invalid_type(path, entry.key, "field identifier");
    const std::string& key = entry.key.text();
    size_t i = 0;
    for (; i < fields_.size(); ++i) {
      if (fields_[i].key == key ||
          (!fields_[i].second_spelling.empty() && fields_[i].second_spelling == key)) {
        break;
      }
    }
    if (i == fields_.size()) continue;  // not ours: skipped
    const Field& field = fields_[i];
    if (seen[i]) return duplicate_field(path, entry.key, field.key);
    seen[i] = 1;
    if (entry.value.is_null() && field.on_null != OnNull::PassToReader) continue;
    given[i] = 1;
    Path field_path = path.key(field.key);
    SKARN_TRY_VOID(field.handle(entry.value, field_path));
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].required && !given[i]) return missing_field(path, node, fields_[i].key);
  }
  return ok();
}

}  // namespace skarn::config::yaml
