#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

#include "kit/core/app_group.h"

namespace kit {

// JSON documents under the application-group root, plain or sealed under a
// key. A document that is not JSON is reported as "corrupt" and left alone.
Result<std::optional<nlohmann::json>> read_json_file(const AppGroupRoot& root, std::string_view relative);
Result<void> write_json_file(const AppGroupRoot& root, std::string_view relative, const nlohmann::json& json);
Result<std::optional<nlohmann::json>> read_sealed_json_file(const AppGroupRoot& root, std::string_view relative,
                                                            ByteView key);
Result<void> write_sealed_json_file(const AppGroupRoot& root, std::string_view relative, ByteView key,
                                    const nlohmann::json& json);

// Runs a conversion from JSON that may throw nlohmann's type errors and
// turns them into "corrupt" for the named file.
template <typename F>
auto json_decode(std::string_view what, F&& f) -> Result<decltype(f())> {
  try {
    return f();
  } catch (const nlohmann::json::exception&) {
    return make_error("corrupt", "The stored " + std::string(what) + " is damaged.");
  }
}

}  // namespace kit
