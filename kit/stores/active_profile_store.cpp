/*
 * Keeps the one profile the engine runs as a sealed JSON file in the Runtime directory, which
 * applicationGroup creates before handing out a store. Saving and loading both fetch the library
 * key for the one operation and wipe it afterwards. loadValidated builds on load and turns an
 * absent or unusable profile into an error.
 */
#include "kit/stores/active_profile_store.h"

#include <filesystem>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>

#include "kit/core/crypto.h"
#include "kit/core/tagged.h"
#include "kit/core/text.h"
#include "kit/stores/json_file.h"
#include "kit/stores/value_json.h"

namespace kit {

Result<void> check_profile_text(std::string_view yaml) {
  // The size comes first so that the scans below never run over more than 16 MiB. A text of
  // exactly that size passes.
  if (yaml.size() > kMaximumProfileBytes) return make_error("invalidProfile", "The profile is too large.");
  if (!is_valid_utf8(yaml)) return make_error("invalidProfile", "The profile is not UTF-8 text.");
  if (trim_whitespace(yaml).empty()) return make_error("invalidProfile", "The profile is empty.");
  return ok();
}

Result<ActiveProfileStore> ActiveProfileStore::applicationGroup(AppGroupRoot root, DataProtectionProfileKeyStore keys) {
  ActiveProfileStore store(std::move(root), std::move(keys));
  auto dir = store.runtime_directory();
  // A directory left by an earlier run is fine, hence EEXIST. mkdir makes one level only, so the
  // root must already exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error("ioFailed", "Could not create " + dir.string() + ".");
  }
  return store;
}

Result<void> ActiveProfileStore::save(const ActiveProfile& profile) {
  KIT_TRY(auto key, keys_.key(DataProtectionProfileKeyStore::kLibraryKeyId));
  auto written = write_sealed_json_file(root_, kFile, key, to_json(profile));
  wipe(key);
  return written;
}

Result<std::optional<ActiveProfile>> ActiveProfileStore::load() {
  // Nothing stored yet: the key (and the keyring it may live in) is not
  // asked for.
  std::error_code missing;
  if (!std::filesystem::exists(root_.path() / kFile, missing)) return std::optional<ActiveProfile>{};
  KIT_TRY(auto key, keys_.existing_key(DataProtectionProfileKeyStore::kLibraryKeyId));
  // A stored file whose key is gone is an error; returning empty would look like no profile was
  // ever chosen.
  if (!key) return make_error("profileKeyMissing", "The key of the profile library is missing.");
  auto json = read_sealed_json_file(root_, kFile, *key);
  // Wiped before the result is looked at, so the error path clears the key as well.
  wipe(*key);
  if (!json.ok()) return std::move(json).error();
  // The file can disappear between the check above and the read, which counts as nothing stored.
  if (!*json) return std::optional<ActiveProfile>{};
  return json_decode("active profile", [&] { return std::optional<ActiveProfile>(active_profile_from_json(**json)); });
}

Result<ActiveProfile> ActiveProfileStore::loadValidated() {
  KIT_TRY(auto profile, load());
  if (!profile) return make_error("noActiveProfile", "No profile is active.");
  // save stores the text unchecked, so it is checked here before use.
  KIT_TRY_VOID(check_profile_text(profile->yaml));
  return std::move(*profile);
}

Result<void> ActiveProfileStore::clear() { return root_.remove_file(kFile); }

}  // namespace kit
