#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kit/codecs/portable_archive.h"
#include "kit/core/crypto.h"
#include "kit/core/error.h"
#include "kit/stores/profile_catalog_store.h"
#include "kit/values/active_profile.h"
#include "kit/values/cloud_sync_user_rules.h"

namespace app {

// What the last folder sync did, for the sync sheet's status line.
struct FolderSyncOutcome {
  enum class Kind : std::uint8_t {
    merged,            // both sides now hold the union
    pulledLatest,      // the folder's library was newer, taken as it is
    uploaded,          // the folder had none; this library was written
    forcedPull,        // the folder's library replaced this one
    forcedPush,        // this library replaced the folder's
    folderHasNoProfiles,
    noLocalProfiles,
  };
  Kind kind = Kind::merged;
  std::int64_t profileCount = 0;
  // The library as stored here afterwards.
  kit::ProfileCatalog catalog;
  // The folder's rules when they replaced this computer's.
  std::optional<kit::CloudSyncUserRulesSnapshot> pulledUserRules;
};

// Keeps the profile library in step with a folder that a cloud client
// keeps in sync between machines. The folder holds one file, the whole
// library sealed with the sync key (Argon2id and XChaCha20-Poly1305, as a
// portable archive), so the cloud sees no profile, address or secret. Each
// machine holds the same sync key in its own secret store; a wrong key
// reads as "decryptionFailed" and changes nothing.
//
// Profiles merge by their latest change (the store stamps every edit) and
// removals travel as removal records, id and date only. Which profile is
// active stays each computer's own: a sync never switches it, and this
// computer's active profile stays while it is active here even when
// another computer removed it.
//
// The user's custom rules and bypass policy travel in the same file, as
// one record dated by its last change on the computer that wrote it: a
// sync keeps the later of the two sides, a forced pull takes the folder's
// and a forced push this computer's. A file written by a version that
// synced no rules carries none; this computer's are then written to it.
//
// Blocking: the model runs these away from the main thread.
class ProfileFolderSync {
 public:
  using StoreFactory = std::function<kit::Result<kit::ProfileCatalogStore>()>;
  using Clock = std::function<kit::Date()>;
  // Where this computer keeps its rules (absent: only profiles are synced).
  struct UserRuleStores {
    // The rules, dated by their last change here.
    std::function<kit::Result<kit::CloudSyncUserRulesSnapshot>()> load;
    std::function<kit::Result<void>(const kit::CloudSyncUserRulesSnapshot&)> replace;
  };

  static constexpr std::string_view kFileName = "Corvane Profiles.cvsync";
  // A larger file is refused before it is read.
  static constexpr std::uintmax_t kMaximumFileBytes = 75497472;

  // `clock` dates the sync, for dropping removal records past their
  // lifetime.
  ProfileFolderSync(std::filesystem::path folder, StoreFactory openStore, std::string syncKey,
                    kit::PasswordKdfParameters parameters = {}, Clock clock = kit::now_date,
                    UserRuleStores userRules = {});

  // Merges both ways: profiles only one side has are added to the other;
  // of a profile both have (same id) the copy changed later wins; a
  // removal on either side removes the profile on both unless it changed
  // after the removal.
  kit::Result<FolderSyncOutcome> sync();
  // The folder's library wins: its copies replace this library's and its
  // removals apply whatever the dates; profiles the folder never had stay.
  kit::Result<FolderSyncOutcome> forcePull();
  // This library becomes the folder's.
  kit::Result<FolderSyncOutcome> forcePush();

  std::filesystem::path file() const { return folder_ / std::string(kFileName); }

  // The sync key is 32 random bytes; people carry it between machines as
  // 64 lowercase hex digits, and that text seals the folder's file.
  static constexpr std::size_t kSyncKeyBytes = 32;
  // A fresh random sync key, as text to carry to the other machines.
  static std::string makeSyncKey();
  static std::string syncKeyText(kit::ByteView key);
  // The key of a text a person entered: 64 hex digits in either case;
  // spaces and line breaks (a key copied out of a message) are ignored.
  // None for anything else.
  static std::optional<kit::Bytes> syncKeyBytes(std::string_view text);

 private:
  using FolderContents = kit::PortableProfileArchiveCodec::Contents;
  // The folder's library; none when the folder holds no file yet.
  kit::Result<std::optional<FolderContents>> readFolder() const;
  kit::Result<void> writeFolder(const FolderContents& contents) const;
  // This computer's rules; none without stores.
  kit::Result<std::optional<kit::CloudSyncUserRulesSnapshot>> loadUserRules() const;

  std::filesystem::path folder_;
  StoreFactory openStore_;
  std::string syncKey_;
  kit::PasswordKdfParameters parameters_;
  Clock clock_;
  UserRuleStores userRules_;
};

}  // namespace app
