#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/core/app_group.h"
#include "kit/core/error.h"

namespace kit {

using DefaultsValue = std::variant<bool, std::int64_t, double, std::string, std::vector<std::string>>;

// User defaults: small typed values by key. Every typed read answers
// absent (an empty optional), the value, or the error "wrongType" when the
// key holds a value of another type, so callers never take a stale or
// foreign value for their own.
class Defaults {
 public:
  virtual ~Defaults() = default;

  virtual std::optional<DefaultsValue> object(std::string_view key) const = 0;
  virtual Result<void> set(std::string_view key, DefaultsValue value) = 0;
  virtual Result<void> remove(std::string_view key) = 0;

  Result<std::optional<bool>> boolean(std::string_view key) const { return typed<bool>(key, "a switch"); }
  Result<std::optional<std::int64_t>> integer(std::string_view key) const {
    return typed<std::int64_t>(key, "a whole number");
  }
  Result<std::optional<double>> real(std::string_view key) const;
  Result<std::optional<std::string>> text(std::string_view key) const {
    return typed<std::string>(key, "a text");
  }
  Result<std::optional<std::vector<std::string>>> texts(std::string_view key) const {
    return typed<std::vector<std::string>>(key, "a list of texts");
  }

 private:
  template <typename T>
  Result<std::optional<T>> typed(std::string_view key, std::string_view what) const {
    auto value = object(key);
    if (!value) return std::optional<T>{};
    if (auto* v = std::get_if<T>(&*value)) return std::optional<T>(*v);
    return wrong_type(key, what);
  }
  static Error wrong_type(std::string_view key, std::string_view what);
};

// Defaults held in memory only, for tests.
class InMemoryDefaults final : public Defaults {
 public:
  std::optional<DefaultsValue> object(std::string_view key) const override;
  Result<void> set(std::string_view key, DefaultsValue value) override;
  Result<void> remove(std::string_view key) override;

 private:
  std::map<std::string, DefaultsValue, std::less<>> values_;
};

// Defaults of one domain, kept as a JSON object in
// "Preferences/<domain>.json" under the application-group root and written
// atomically on every change.
class JsonFileDefaults final : public Defaults {
 public:
  // Fails when the file exists but is not a JSON object ("corrupt"); the
  // file is left as it is.
  static Result<std::unique_ptr<JsonFileDefaults>> open(AppGroupRoot root, std::string domain);

  std::optional<DefaultsValue> object(std::string_view key) const override;
  Result<void> set(std::string_view key, DefaultsValue value) override;
  Result<void> remove(std::string_view key) override;

  // From now on changes stay in memory and the file is never written
  // again: the user's data was deleted, and a still-running application
  // must not bring its settings back.
  void stopWriting() { stopped_ = true; }

 private:
  JsonFileDefaults(AppGroupRoot root, std::string file) : root_(std::move(root)), file_(std::move(file)) {}
  Result<void> flush() const;

  AppGroupRoot root_;
  std::string file_;
  std::map<std::string, DefaultsValue, std::less<>> values_;
  bool stopped_ = false;
};

}  // namespace kit
