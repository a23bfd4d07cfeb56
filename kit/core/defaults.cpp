/*
 * Stores small typed settings by key, either in memory or in one JSON file per domain. The
 * file-backed store reads its file once in open(), answers reads from its map, and rewrites the
 * whole file on each change. A change that cannot be written is undone in the map, so memory and
 * file stay in step until stopWriting() ends the writing. The typed reads of the base class all go
 * through object().
 */
#include "kit/core/defaults.h"

#include <nlohmann/json.hpp>

namespace kit {

Error Defaults::wrong_type(std::string_view key, std::string_view what) {
  return make_error("wrongType",
                    "The setting \"" + std::string(key) + "\" does not hold " + std::string(what) + ".");
}

// Unlike the other typed reads this one accepts two stored types: an integer 42 is read as 42.0.
// The reverse does not hold, as integer() answers "wrongType" for a stored double.
Result<std::optional<double>> Defaults::real(std::string_view key) const {
  auto value = object(key);
  if (!value) return std::optional<double>{};
  if (auto* v = std::get_if<double>(&*value)) return std::optional<double>(*v);
  if (auto* v = std::get_if<std::int64_t>(&*value)) return std::optional<double>(static_cast<double>(*v));
  return wrong_type(key, "a number");
}

std::optional<DefaultsValue> InMemoryDefaults::object(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Result<void> InMemoryDefaults::set(std::string_view key, DefaultsValue value) {
  values_.insert_or_assign(std::string(key), std::move(value));
  return ok();
}

Result<void> InMemoryDefaults::remove(std::string_view key) {
  // Removing an absent key succeeds. The find takes the string_view directly because the map
  // compares with std::less<>.
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
  return ok();
}

namespace {

std::optional<DefaultsValue> from_json(const nlohmann::json& j) {
  if (j.is_boolean()) return DefaultsValue(j.get<bool>());
  // The integer test comes before the float test, so 3 is kept as a whole number and 3.5 as a
  // double.
  if (j.is_number_integer()) return DefaultsValue(j.get<std::int64_t>());
  if (j.is_number_float()) return DefaultsValue(j.get<double>());
  if (j.is_string()) return DefaultsValue(j.get<std::string>());
  if (j.is_array()) {
    std::vector<std::string> list;
    for (const auto& item : j) {
      // One item that is not a string rejects the whole list; an empty array is a valid empty
      // list.
      if (!item.is_string()) return std::nullopt;
      list.push_back(item.get<std::string>());
    }
    return DefaultsValue(std::move(list));
  }
  return std::nullopt;
}

nlohmann::json to_json(const DefaultsValue& value) {
  return std::visit([](const auto& v) { return nlohmann::json(v); }, value);
}

// The domain becomes part of a file name, so separators are not allowed: "com.corvane.desktop"
// passes, while "../x" fails on its slash.
bool valid_domain(std::string_view domain) {
  if (domain.empty() || domain.size() > 128) return false;
  for (char c : domain) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  }
  return domain.front() != '.';
}

}  // namespace

Result<std::unique_ptr<JsonFileDefaults>> JsonFileDefaults::open(AppGroupRoot root, std::string domain) {
  if (!valid_domain(domain)) return make_error("invalidPath", "\"" + domain + "\" is not a settings domain.");
  std::unique_ptr<JsonFileDefaults> out(new JsonFileDefaults(std::move(root), "Preferences/" + domain + ".json"));
  KIT_TRY(auto bytes, out->root_.read_file(out->file_));
  // A missing file is an empty store, not an error; the first change creates it.
  if (!bytes) return out;
  // The last argument turns parse exceptions off, so bad text comes back as a discarded value that
  // is tested next.
  auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return make_error("corrupt", "The settings file " + out->file_ + " is damaged.");
  }
  for (auto it = json.begin(); it != json.end(); ++it) {
    // Values of kinds these defaults never write are skipped, not fatal.
    if (auto value = from_json(it.value())) out->values_.emplace(it.key(), std::move(*value));
  }
  return out;
}

std::optional<DefaultsValue> JsonFileDefaults::object(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

Result<void> JsonFileDefaults::flush() const {
  // Reporting success here lets set() and remove() keep their change in memory after stopWriting()
  // instead of rolling it back.
  if (stopped_) return ok();
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [key, value] : values_) json[key] = to_json(value);
  auto text = json.dump(2);
  return root_.write_file(file_, to_bytes(text));
}

Result<void> JsonFileDefaults::set(std::string_view key, DefaultsValue value) {
  auto previous = object(key);
  values_.insert_or_assign(std::string(key), std::move(value));
  auto written = flush();
  // Undo the change: if 1 was replaced by 2 and the write failed, 1 comes back; a key that was new
  // is erased again.
  if (!written.ok()) {
    if (previous) values_.insert_or_assign(std::string(key), std::move(*previous));
    else values_.erase(values_.find(key));
  }
  return written;
}

Result<void> JsonFileDefaults::remove(std::string_view key) {
  auto it = values_.find(key);
  if (it == values_.end()) return ok();
  // The value is moved out before the erase destroys it, so a failed write can put it back.
  auto previous = std::move(it->second);
  values_.erase(it);
  auto written = flush();
  if (!written.ok()) values_.emplace(std::string(key), std::move(previous));
  return written;
}

}  // namespace kit
