#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kit/core/app_group.h"
#include "kit/core/profile_key_store.h"
#include "kit/stores/active_profile_store.h"
#include "kit/values/active_profile.h"

namespace kit {

// The profile library: every profile's text, nodes and overrides, sealed
// under the library key, so no node password or private key rests in clear.
// Every change returns the whole new catalog; the active profile is also
// written to the ActiveProfileStore the providers read.
class ProfileCatalogStore {
 public:
  static constexpr std::string_view kFile = "Profiles/catalog.sealed";
  static constexpr std::size_t kMaximumNameLength = 128;

  static Result<ProfileCatalogStore> applicationGroup(AppGroupRoot root, DataProtectionProfileKeyStore keys);

  Result<ProfileCatalog> load();
  // Adds a profile text after checking it; the name is made unique with a
  // number ("Work 2").
  Result<ProfileCatalog> addValidated(std::string_view yaml, std::string_view suggestedName, Date importedAt,
                                      std::optional<ProfileSubscription> subscription, bool makeActive);
  // Adds a native profile: its node document and the text compiled from it.
  Result<ProfileCatalog> addNative(std::string nodes, std::string yaml, std::string_view suggestedName,
                                   Date importedAt, bool makeActive);
  Result<ProfileCatalog> updateNative(std::string_view id, std::string nodes, std::string yaml, Date updatedAt);
  Result<ProfileCatalog> replace(std::string_view id, ActiveProfile profile);
  Result<ProfileCatalog> setOverrides(std::string_view id, std::optional<ProfileOverride> overrides);
  Result<ProfileCatalog> rename(std::string_view id, std::string_view name);
  Result<ProfileCatalog> remove(std::string_view id);
  Result<ProfileCatalog> activate(std::string_view id);
  // Replaces the whole library (archive import, cloud sync).
  Result<ProfileCatalog> mergeValidated(const ProfileCatalog& incoming);

 private:
  ProfileCatalogStore(AppGroupRoot root, DataProtectionProfileKeyStore keys, ActiveProfileStore active)
      : root_(std::move(root)), keys_(std::move(keys)), active_(std::move(active)) {}
  Result<ProfileCatalog> commit(ProfileCatalog catalog, bool active_changed);
  Result<ProfileCatalog> change(std::string_view id, const std::function<Result<void>(ManagedProfile&)>& edit);

  AppGroupRoot root_;
  DataProtectionProfileKeyStore keys_;
  ActiveProfileStore active_;
};

}  // namespace kit
