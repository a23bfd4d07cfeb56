#pragma once

#include <chrono>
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
// written to the ActiveProfileStore the providers read. Every edit of a
// profile stamps its modification date and every removal leaves a removal
// record, so that library sync can tell the later change on either side.
class ProfileCatalogStore {
 public:
  static constexpr std::string_view kFile = "Profiles/catalog.sealed";
  static constexpr std::size_t kMaximumNameLength = 128;
  // How long a removal record is kept: a computer that has not synced for
  // longer may bring the removed profile back.
  static constexpr std::chrono::milliseconds kRemovalRecordLifetime = std::chrono::days(180);

  // The time edits are stamped with.
  using Clock = std::function<Date()>;

  static Result<ProfileCatalogStore> applicationGroup(AppGroupRoot root, DataProtectionProfileKeyStore keys,
                                                      Clock clock = now_date);

  Result<ProfileCatalog> load();
  // Adds a profile text after checking it; the name is made unique with a
  // number ("Work 2").
  Result<ProfileCatalog> addValidated(std::string_view yaml, std::string_view suggestedName, Date importedAt,
                                      std::optional<ProfileSubscription> subscription, bool makeActive);
  // Adds a native profile: its node document and the text compiled from it.
  Result<ProfileCatalog> addNative(std::string nodes, std::string yaml, std::string_view suggestedName,
                                   Date importedAt, bool makeActive);
  Result<ProfileCatalog> updateNative(std::string_view id, std::string nodes, std::string yaml, Date updatedAt);
  // The record's modification date is the store's: a replacement that only
  // refreshes what a subscription check reports (entity tag, usage, check
  // time ...) keeps it, any other change stamps it.
  Result<ProfileCatalog> replace(std::string_view id, ActiveProfile profile);
  Result<ProfileCatalog> setOverrides(std::string_view id, std::optional<ProfileOverride> overrides);
  Result<ProfileCatalog> rename(std::string_view id, std::string_view name);
  // Leaves a removal record (and drops the ones past their lifetime).
  Result<ProfileCatalog> remove(std::string_view id);
  // Which profile is active is this computer's own choice; it is no edit.
  Result<ProfileCatalog> activate(std::string_view id);
  // Adds the incoming profiles (archive import): a profile this library
  // already holds is replaced. Each one added or changed counts as edited
  // now, and loses a removal record here, so that sync does not remove an
  // imported profile again. The active profile stays.
  Result<ProfileCatalog> mergeValidated(const ProfileCatalog& incoming);
  // Puts a library merged with another computer's in place of this one:
  // profiles, dates and removal records as they are, each profile checked
  // as on import (one that fails stores nothing). The active id is the
  // incoming one when it names one of its profiles, else none.
  Result<ProfileCatalog> replaceWithSynced(const ProfileCatalog& synced);

 private:
  ProfileCatalogStore(AppGroupRoot root, DataProtectionProfileKeyStore keys, ActiveProfileStore active, Clock clock)
      : root_(std::move(root)), keys_(std::move(keys)), active_(std::move(active)), clock_(std::move(clock)) {}
  Result<ProfileCatalog> commit(ProfileCatalog catalog, bool active_changed);
  Result<ProfileCatalog> change(std::string_view id, const std::function<Result<void>(ManagedProfile&)>& edit);

  AppGroupRoot root_;
  DataProtectionProfileKeyStore keys_;
  ActiveProfileStore active_;
  Clock clock_;
};

}  // namespace kit
