#pragma once

#include <filesystem>
#include <optional>

#include "kit/core/app_group.h"
#include "kit/core/profile_key_store.h"
#include "kit/values/active_profile.h"

namespace kit {

// The profile the engine runs, sealed under the library key so that the
// provider reads the same profile the application chose. Its root also
// holds the engine's "Runtime" directory.
class ActiveProfileStore {
 public:
  static constexpr std::string_view kFile = "Runtime/active-profile.sealed";

  static Result<ActiveProfileStore> applicationGroup(AppGroupRoot root, DataProtectionProfileKeyStore keys);

  std::filesystem::path runtime_directory() const { return root_.path() / "Runtime"; }

  Result<void> save(const ActiveProfile& profile);
  Result<std::optional<ActiveProfile>> load();
  // The stored profile, or "noActiveProfile"; "invalidProfile" when its text
  // is empty.
  Result<ActiveProfile> loadValidated();
  Result<void> clear();

 private:
  ActiveProfileStore(AppGroupRoot root, DataProtectionProfileKeyStore keys)
      : root_(std::move(root)), keys_(std::move(keys)) {}
  AppGroupRoot root_;
  DataProtectionProfileKeyStore keys_;
};

// Checks a profile text before it enters the library: UTF-8, not blank,
// at most kMaximumProfileBytes. Fails with "invalidProfile".
inline constexpr std::size_t kMaximumProfileBytes = 16u * 1024 * 1024;
Result<void> check_profile_text(std::string_view yaml);

}  // namespace kit
