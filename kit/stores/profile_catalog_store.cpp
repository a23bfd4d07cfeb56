/*
 * Keeps the profile library as one sealed JSON file that is read, changed in memory and written
 * back whole. A public change checks its input, loads the catalog, edits that copy and ends in
 * commit, which seals the library and, when the active profile is affected, brings the provider's
 * copy in line. Edits to a single existing profile go through change, which finds it by id and
 * runs a callback on it. An error on the way returns before commit, so the stored library stays as
 * it was. Modification dates come from the injected clock or the caller's date, with is_edit
 * deciding whether a replacement earns a new one.
 */
#include "kit/stores/profile_catalog_store.h"

#include <filesystem>
#include <functional>

#include "kit/core/crypto.h"
#include "kit/core/text.h"
#include "kit/stores/json_file.h"
#include "kit/stores/value_json.h"

namespace kit {
namespace {

Error profile_not_found(std::string_view id) {
  return make_error("profileNotFound", "The profile " + std::string(id) + " is not in the library.");
}


// Names are compared byte for byte, so "Work" and "work" can coexist. except_id lets a profile
// keep its own name; callers adding a new profile pass an empty one.
bool name_taken(const ProfileCatalog& catalog, std::string_view name, std::string_view except_id) {
  for (const auto& p : catalog.profiles)
    if (p.id != except_id && p.profile.name == name) return true;
  return false;
}

// Returns the trimmed name, which is what callers must store and compare. The limit counts bytes,
// not characters: 42 three-byte characters make 126 bytes and pass, 43 make 129 and are refused.
Result<std::string> checked_name(std::string_view raw) {
  auto name = std::string(trim_whitespace(raw));
  if (name.empty()) return make_error("invalidName", "A profile needs a name.");
  if (name.size() > ProfileCatalogStore::kMaximumNameLength || !is_valid_utf8(name))
    return make_error("invalidName", "The profile name is too long.");
  return name;
}

// Numbers start at 2 and the first free one is taken: with "Work" and "Work 2" in the library,
// "Work" becomes "Work 3". The search ends because the library holds finitely many names.
std::string unique_name(const ProfileCatalog& catalog, std::string base) {
  if (!name_taken(catalog, base, "")) return base;
  for (int n = 2;; ++n) {
    auto candidate = base + " " + std::to_string(n);
    if (!name_taken(catalog, candidate, "")) return candidate;
  }
}

nlohmann::json catalog_json(const ProfileCatalog& catalog) {
  nlohmann::json j = to_json(catalog);
  j["version"] = 1;
  return j;
}

// Whether `next` differs from `stored` in more than what a subscription
// check reports on its own (entity tag, stamps, usage, the provider's
// interval and name): such a refresh is bookkeeping, not an edit, and must
// not win over a real change made on another computer.
bool is_edit(const ActiveProfile& stored, const ActiveProfile& next) {
  // The fields to be ignored are overwritten with the stored ones in a copy, and the rest is
  // compared as a whole, so a field added to the profile's comparison counts as an edit unless it
  // is listed here. If only one side has a subscription nothing in it is evened out, and the two
  // differ.
  ActiveProfile compared = next;
  compared.modifiedAt = stored.modifiedAt;
  if (compared.subscription && stored.subscription) {
    auto& s = *compared.subscription;
    const auto& old = *stored.subscription;
    s.entityTag = old.entityTag;
    s.lastModified = old.lastModified;
    s.lastCheckedAt = old.lastCheckedAt;
    s.usage = old.usage;
    s.providerUpdateInterval = old.providerUpdateInterval;
    s.providerProfileName = old.providerProfileName;
  }
  return compared != stored;
}

void drop_removal(ProfileCatalog& catalog, std::string_view id) {
  std::erase_if(catalog.removals, [&](const ProfileRemoval& r) { return r.id == id; });
}

}  // namespace

Result<ProfileCatalogStore> ProfileCatalogStore::applicationGroup(AppGroupRoot root, DataProtectionProfileKeyStore keys,
                                                                  Clock clock) {
  // The active store is built first, from root and keys that are moved away two lines further on.
  KIT_TRY(auto active, ActiveProfileStore::applicationGroup(root, keys));
  // An empty std::function would throw when called at the first stamped edit.
  if (!clock) clock = now_date;
  return ProfileCatalogStore(std::move(root), std::move(keys), std::move(active), std::move(clock));
}

Result<ProfileCatalog> ProfileCatalogStore::load() {
  // Nothing stored yet: the key (and the keyring it may live in) is not
  // asked for.
  std::error_code missing;
  if (!std::filesystem::exists(root_.path() / kFile, missing)) return ProfileCatalog{};
  KIT_TRY(auto key, keys_.existing_key(DataProtectionProfileKeyStore::kLibraryKeyId));
  // A library file without its key is an error, not an empty library; otherwise the next change
  // would write a nearly empty catalog over it.
  if (!key) return make_error("profileKeyMissing", "The key of the profile library is missing.");
  auto json = read_sealed_json_file(root_, kFile, *key);
  // Wiped before the result is looked at, so the key is cleared on a failed read too.
  wipe(*key);
  if (!json.ok()) return std::move(json).error();
  if (!*json) return ProfileCatalog{};
  return json_decode("profile library", [&] { return profile_catalog_from_json(**json); });
}

// Takes the finished catalog and returns it once stored, so callers need not load again. The
// library is written before the provider's copy; if sealing or writing fails, that copy is left
// untouched. With active_changed set and no active profile, the copy is cleared.
Result<ProfileCatalog> ProfileCatalogStore::commit(ProfileCatalog catalog, bool active_changed) {
  KIT_TRY(auto key, keys_.key(DataProtectionProfileKeyStore::kLibraryKeyId));
  auto written = write_sealed_json_file(root_, kFile, key, catalog_json(catalog));
  wipe(key);
  KIT_TRY_VOID(written);
  if (active_changed) {
    if (const auto* active = catalog.active()) {
      KIT_TRY_VOID(active_.save(active->profile));
    } else {
      KIT_TRY_VOID(active_.clear());
    }
  }
  return catalog;
}

Result<ProfileCatalog> ProfileCatalogStore::addValidated(std::string_view yaml, std::string_view suggestedName,
                                                         Date importedAt, std::optional<ProfileSubscription> subscription,
                                                         bool makeActive) {
  KIT_TRY_VOID(check_profile_text(yaml));
  KIT_TRY(auto name, checked_name(suggestedName));
  KIT_TRY(auto catalog, load());
  ManagedProfile entry{make_uuid(), ActiveProfile{unique_name(catalog, name), std::string(yaml), importedAt,
                                                  std::move(subscription), std::nullopt, std::nullopt, importedAt}};
  // Without an active profile the new one takes the place whatever makeActive says, both in an
  // empty library and after the active one was removed.
  const bool activate_it = makeActive || !catalog.activeID;
  // The id must be read before entry is moved into the list.
  if (activate_it) catalog.activeID = entry.id;
  catalog.profiles.push_back(std::move(entry));
  return commit(std::move(catalog), activate_it);
}

Result<ProfileCatalog> ProfileCatalogStore::addNative(std::string nodes, std::string yaml, std::string_view suggestedName,
                                                      Date importedAt, bool makeActive) {
  KIT_TRY_VOID(check_profile_text(yaml));
  KIT_TRY(auto name, checked_name(suggestedName));
  KIT_TRY(auto catalog, load());
  ManagedProfile entry{make_uuid(), ActiveProfile{unique_name(catalog, name), std::move(yaml), importedAt,
                                                  std::nullopt, std::move(nodes), std::nullopt, importedAt}};
  const bool activate_it = makeActive || !catalog.activeID;
  if (activate_it) catalog.activeID = entry.id;
  catalog.profiles.push_back(std::move(entry));
  return commit(std::move(catalog), activate_it);
}

// Runs edit on the profile with this id and commits, even if edit changed nothing. The callback
// runs at most once, which is why callers may move their captured values out of it. Its error is
// returned before anything is written.
Result<ProfileCatalog> ProfileCatalogStore::change(std::string_view id,
                                                   const std::function<Result<void>(ManagedProfile&)>& edit) {
  KIT_TRY(auto catalog, load());
  for (auto& p : catalog.profiles) {
    if (p.id != id) continue;
    KIT_TRY_VOID(edit(p));
    // Worked out before the call, because p refers into the catalog that is moved there.
    const bool is_active = catalog.activeID == p.id;
    return commit(std::move(catalog), is_active);
  }
  return profile_not_found(id);
}

Result<ProfileCatalog> ProfileCatalogStore::updateNative(std::string_view id, std::string nodes, std::string yaml,
                                                         Date updatedAt) {
  KIT_TRY_VOID(check_profile_text(yaml));
  return change(id, [&](ManagedProfile& p) -> Result<void> {
    // The presence of a node list is what marks a profile as native, so an empty string still
    // counts as one.
    if (!p.profile.nativeNodes) return make_error("notNativeProfile", "Only native profiles keep a node list.");
    p.profile.nativeNodes = std::move(nodes);
    p.profile.yaml = std::move(yaml);
    p.profile.importedAt = updatedAt;
    p.profile.modifiedAt = updatedAt;
    return ok();
  });
}

Result<ProfileCatalog> ProfileCatalogStore::replace(std::string_view id, ActiveProfile profile) {
  KIT_TRY_VOID(check_profile_text(profile.yaml));
  KIT_TRY(auto name, checked_name(profile.name));
  profile.name = name;
  KIT_TRY(auto catalog, load());
  if (name_taken(catalog, name, id)) return make_error("duplicateName", "Another profile is already named " + name + ".");
  return change(id, [&](ManagedProfile& p) -> Result<void> {
    // Must come before the assignment below, since it compares with the stored profile and takes
    // the old date from it.
    profile.modifiedAt = is_edit(p.profile, profile) ? clock_() : p.profile.modifiedAt;
    p.profile = std::move(profile);
    return ok();
  });
}

Result<ProfileCatalog> ProfileCatalogStore::setOverrides(std::string_view id, std::optional<ProfileOverride> overrides) {
  return change(id, [&](ManagedProfile& p) -> Result<void> {
    // Empty overrides are stored as none, so clearing overrides that were never set is not taken
    // for an edit.
    auto next = (overrides && overrides->isEmpty()) ? std::nullopt : std::move(overrides);
    if (next != p.profile.overrides) p.profile.modifiedAt = clock_();
    p.profile.overrides = std::move(next);
    return ok();
  });
}

Result<ProfileCatalog> ProfileCatalogStore::rename(std::string_view id, std::string_view raw) {
  KIT_TRY(auto name, checked_name(raw));
  KIT_TRY(auto catalog, load());
  if (name_taken(catalog, name, id)) return make_error("duplicateName", "Another profile is already named " + name + ".");
  return change(id, [&](ManagedProfile& p) -> Result<void> {
    // The trimmed name is compared, so renaming "Home" to " Home " leaves the date alone.
    if (p.profile.name != name) p.profile.modifiedAt = clock_();
    p.profile.name = name;
    return ok();
  });
}

Result<ProfileCatalog> ProfileCatalogStore::remove(std::string_view id) {
  KIT_TRY(auto catalog, load());
  auto it = std::find_if(catalog.profiles.begin(), catalog.profiles.end(), [&](const auto& p) { return p.id == id; });
  if (it == catalog.profiles.end()) return profile_not_found(id);
  catalog.profiles.erase(it);
  const Date now = clock_();
  // Dropping an older record of the same id keeps one record per profile. A record exactly 180
  // days old stays; only older ones go.
  std::erase_if(catalog.removals, [&](const ProfileRemoval& r) {
    return r.id == id || r.removedAt < now - kRemovalRecordLifetime;
  });
  catalog.removals.push_back({std::string(id), now});
  const bool was_active = catalog.activeID == id;
  // No other profile is made active in its place; commit then clears the provider's copy.
  if (was_active) catalog.activeID.reset();
  return commit(std::move(catalog), was_active);
}

Result<ProfileCatalog> ProfileCatalogStore::activate(std::string_view id) {
  KIT_TRY(auto catalog, load());
  if (!catalog.find(id)) return profile_not_found(id);
  catalog.activeID = std::string(id);
  return commit(std::move(catalog), true);
}

Result<ProfileCatalog> ProfileCatalogStore::mergeValidated(const ProfileCatalog& incoming) {
  KIT_TRY(auto catalog, load());
  const Date now = clock_();
  for (const auto& p : incoming.profiles) {
    KIT_TRY_VOID(check_profile_text(p.profile.yaml));
    KIT_TRY(auto name, checked_name(p.profile.name));
    // Searches the catalog as merged so far, so an id that occurs twice in the import replaces its
    // first occurrence instead of being added again.
    auto existing = std::find_if(catalog.profiles.begin(), catalog.profiles.end(),
                                 [&](const auto& q) { return q.id == p.id; });
    if (existing != catalog.profiles.end()) {
      ActiveProfile next = p.profile;
      next.name = name;
      // The incoming date is ignored: the stored one stands unless is_edit finds a real change,
      // which is stamped with now.
      next.modifiedAt = existing->profile.modifiedAt;
      if (is_edit(existing->profile, next)) {
        next.modifiedAt = now;
        drop_removal(catalog, p.id);
      }
      existing->profile = std::move(next);
    } else {
      ManagedProfile entry = p;
      // Also unique among profiles added earlier in this loop: two new ones named "Work" become
      // "Work" and "Work 2".
      entry.profile.name = unique_name(catalog, name);
      entry.profile.modifiedAt = now;
      drop_removal(catalog, entry.id);
      catalog.profiles.push_back(std::move(entry));
    }
  }
  if (!catalog.activeID && incoming.activeID && catalog.find(*incoming.activeID)) catalog.activeID = incoming.activeID;
  // The active profile may be among those replaced, so its provider copy is rewritten each time.
  return commit(std::move(catalog), true);
}

Result<ProfileCatalog> ProfileCatalogStore::replaceWithSynced(const ProfileCatalog& synced) {
  ProfileCatalog catalog = synced;
  for (auto& p : catalog.profiles) {
    KIT_TRY_VOID(check_profile_text(p.profile.yaml));
    KIT_TRY(auto name, checked_name(p.profile.name));
    p.profile.name = std::move(name);
  }
  if (catalog.activeID && !catalog.find(*catalog.activeID)) catalog.activeID.reset();
  // The stored library is needed only to tell whether the provider's copy must change; nothing of
  // it is merged in.
  KIT_TRY(auto stored, load());
  const auto* was = stored.active();
  const auto* will = catalog.active();
  // Two active profiles are compared by value, so a new text under the same id counts as a change.
  // If either is missing the pointers are compared: both null means no change, one null means a
  // change.
  const bool active_changed = was && will ? *was != *will : was != will;
  return commit(std::move(catalog), active_changed);
}

}  // namespace kit
