// The folder sync between two app data roots: each has its own sealed
// library and key store; the folder holds only the sealed file.
#include "desktop/model/profiles/profile_folder_sync.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>

#include "desktop/model/profiles/profile_test_fixture.h"
#include "kit/codecs/portable_archive.h"
#include "kit/core/profile_key_store.h"
#include "kit/core/testing.h"

namespace app {
namespace {

// One machine: its application group, key store, library and clock.
struct SyncMachine {
  kit::testing::TempRoot group;
  // Declared after group because it opens on group.root, and members are initialized in
  // declaration order. Shared ownership lets a factory from store() keep using the same keys.
  std::shared_ptr<kit::DataProtectionProfileKeyStore> keys =
      std::make_shared<kit::DataProtectionProfileKeyStore>(kit::DataProtectionProfileKeyStore::open(group.root, nullptr));
  // One shared time cell: the stores and syncs built from this machine read it when they need the
  // time, so at() also moves the clock of those built earlier.
  std::shared_ptr<kit::Date> now = std::make_shared<kit::Date>(kit::date_from_unix_ms(1000));
  void at(std::int64_t ms) { *now = kit::date_from_unix_ms(ms); }
  // Gives out a factory rather than a store, so each call opens the library again over the same
  // root and keys. The root is copied and the pointers are shared, so the factory holds no
  // reference to this struct.
  ProfileFolderSync::StoreFactory store() {
    auto root = group.root;
    auto k = keys;
    return [root, k, clock = now] {
      return kit::ProfileCatalogStore::applicationGroup(root, *k, [clock] { return *clock; });
    };
  }
  // Builds a new sync object for each call, so a round can rely only on what the library and the
  // folder have stored. It shares the stores' clock, which keeps edit, removal and sync times on
  // one scale.
  ProfileFolderSync sync(const std::filesystem::path& folder, const std::string& key) {
    return ProfileFolderSync(folder, store(), key, kit::PasswordKdfParameters{1, 8192}, [clock = now] { return *clock; });
  }
  // The import date comes from importedMs, not from the machine's clock. An ASSERT failure returns
  // from this function only; the calling test goes on.
  void add(const char* yaml, const char* name, std::int64_t importedMs) {
    auto s = store()();
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->addValidated(yaml, name, kit::date_from_unix_ms(importedMs), std::nullopt, false).ok());
  }
  // Loads through a new store each time, so a check sees changes made through an earlier store or
  // by a sync.
  kit::ProfileCatalog library() { return store()()->load().value(); }
  // Takes the first profile with that name. A miss records a test failure and returns an empty id,
  // so the test continues with that id.
  std::string idOf(const std::string& name) {
    for (const auto& p : library().profiles)
      if (p.profile.name == name) return p.id;
    ADD_FAILURE() << "no profile " << name;
    return {};
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& p : library().profiles) out.push_back(p.profile.name);
    return out;
  }
  std::optional<std::string> activeName() {
    const auto catalog = library();
    return catalog.active() ? std::optional<std::string>(catalog.active()->profile.name) : std::nullopt;
  }
};

// Two computers sharing a folder, both synced with the same three profiles
// (Home active, the first one added).
struct TwoComputers : ::testing::Test {
  kit::testing::TempDir folder;
  // Both computers must use this same text, since what one seals the other has to open.
  const std::string key = ProfileFolderSync::makeSyncKey();
  SyncMachine home, laptop;

  void SetUp() override {
    home.add(testing::kProfileA, "Home", 1000);
    home.add(testing::kProfileB, "Office", 2000);
    home.add(testing::kProfileA, "Travel", 3000);
    // The order matters: home fills the empty folder first, then the empty laptop takes all three
    // profiles from it.
    sync(home);
    sync(laptop);
    ASSERT_EQ(laptop.names(), (std::vector<std::string>{"Home", "Office", "Travel"}));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The error is
  // read only when the check fails; a failed sync then yields a default outcome.
  FolderSyncOutcome sync(SyncMachine& machine) {
    auto outcome = machine.sync(folder.path(), key).sync();
    EXPECT_TRUE(outcome.ok()) << outcome.error().description;
    return outcome.ok() ? std::move(*outcome) : FolderSyncOutcome{};
  }
  // Opens the shared file directly with the codec, past both machines' stores, so a check sees
  // what the folder itself holds.
  kit::ProfileCatalog folderLibrary() {
    std::ifstream in(home.sync(folder.path(), key).file(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    return kit::PortableProfileArchiveCodec::open(kit::to_bytes(text), key).value();
  }
};

// A file that cannot be opened reads as an empty string. A search for unwanted text would then
// pass, so a caller must first check that there is some text.
std::string folder_sync_file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(TwoComputers, RemovalsRenamesAndOverrideEditsReachTheOtherComputer) {
  // Taken before the removal, because idOf() can only find a profile that is still in the library.
  const std::string travel = home.idOf("Travel");
  // Later than the import dates 1000 to 3000, so the three changes below are the newest edits of
  // their profiles.
  home.at(10000);
  auto store = home.store()();
  ASSERT_TRUE(store->remove(travel).ok());
  ASSERT_TRUE(store->rename(home.idOf("Office"), "Work").ok());
  kit::ProfileOverride overrides;
  overrides.hiddenKeywords = {"HK"};
  ASSERT_TRUE(store->setOverrides(home.idOf("Home"), overrides).ok());

  laptop.at(20000);  // a later sync of the laptop changes nothing itself
  // Home has changes the folder lacks, so its round is a merge. The laptop then only takes what is
  // new, which is reported as pulledLatest.
  EXPECT_EQ(sync(home).kind, FolderSyncOutcome::Kind::merged);
  EXPECT_EQ(sync(laptop).kind, FolderSyncOutcome::Kind::pulledLatest);
  EXPECT_EQ(laptop.names(), (std::vector<std::string>{"Home", "Work"}));
  EXPECT_EQ(laptop.library().find(laptop.idOf("Home"))->profile.overrides, overrides);
  // Nothing comes back on the next rounds, and both sides agree.
  sync(home);
  sync(laptop);
  EXPECT_EQ(home.names(), (std::vector<std::string>{"Home", "Work"}));
  // Compares whole profile entries in order, not just names, so a difference in ids, texts or
  // overrides would fail here.
  EXPECT_EQ(home.library().profiles, laptop.library().profiles);
  // The folder keeps only the removed profile's id and date.
  EXPECT_EQ(folderLibrary().removals, (std::vector<kit::ProfileRemoval>{{travel, kit::date_from_unix_ms(10000)}}));
  EXPECT_EQ(folder_sync_file_text(home.sync(folder.path(), key).file()).find("Travel"), std::string::npos);

  // Past its lifetime a record is dropped.
  laptop.at(10000 + std::chrono::duration_cast<std::chrono::milliseconds>(
                        kit::ProfileCatalogStore::kRemovalRecordLifetime + std::chrono::days(1))
                        .count());
  // Only the laptop's clock has passed the limit: the record dates from 10000 and the time is now
  // its lifetime plus one day later. One round has to clear it from both the laptop and the
  // folder.
  sync(laptop);
  EXPECT_TRUE(laptop.library().removals.empty());
  EXPECT_TRUE(folderLibrary().removals.empty());
}

TEST_F(TwoComputers, AProfileEditedAfterItsRemovalElsewhereSurvives) {
  const std::string office = home.idOf("Office");
  home.at(5000);
  ASSERT_TRUE(home.store()()->remove(office).ok());
  laptop.at(6000);
  // Renamed at 6000, after home's removal at 5000, so the later change wins and the profile must
  // survive.
  ASSERT_TRUE(laptop.store()()->rename(office, "Office 2").ok());
  // Home goes first so that its removal is already in the folder when the laptop brings the newer
  // rename.
  sync(home);
  sync(laptop);
  EXPECT_EQ(laptop.names(), (std::vector<std::string>{"Home", "Office 2", "Travel"}));
  sync(home);
  // Home had dropped the profile, so it returns at the end of the list; on the laptop it never
  // left its second place.
  EXPECT_EQ(home.names(), (std::vector<std::string>{"Home", "Travel", "Office 2"}));
  EXPECT_TRUE(folderLibrary().removals.empty());

  // An edit made before the removal loses to it.
  const std::string travel = home.idOf("Travel");
  laptop.at(7000);
  ASSERT_TRUE(laptop.store()()->rename(travel, "Trip").ok());
  home.at(8000);
  ASSERT_TRUE(home.store()()->remove(travel).ok());
  // The rename at 7000 reaches the folder first, then home's removal at 8000 beats it. The third
  // round carries that removal to the laptop.
  sync(laptop);
  sync(home);
  sync(laptop);
  EXPECT_EQ(home.names(), (std::vector<std::string>{"Home", "Office 2"}));
  EXPECT_EQ(laptop.names(), (std::vector<std::string>{"Home", "Office 2"}));
}

TEST_F(TwoComputers, TheActiveProfileStaysEachComputersOwnChoice) {
  EXPECT_EQ(laptop.activeName(), "Home");  // taken from the folder: it had none
  ASSERT_TRUE(laptop.store()()->activate(laptop.idOf("Office")).ok());
  // The laptop syncs before home, so a choice that travelled with the library would be in the
  // folder by the time home reads it.
  sync(laptop);
  sync(home);
  EXPECT_EQ(home.activeName(), "Home");

  // Removed on the other computer while active here: it stays until it is
  // no longer active here, and it does not travel back.
  home.at(9000);
  ASSERT_TRUE(home.store()()->remove(home.idOf("Office")).ok());
  sync(home);
  sync(laptop);
  EXPECT_EQ(laptop.names(), (std::vector<std::string>{"Home", "Office", "Travel"}));
  EXPECT_EQ(laptop.activeName(), "Office");
  sync(home);
  EXPECT_EQ(home.names(), (std::vector<std::string>{"Home", "Travel"}));
  ASSERT_TRUE(laptop.store()()->activate(laptop.idOf("Travel")).ok());
  // Office is no longer active here, so the removal held back in the earlier round now takes
  // effect.
  sync(laptop);
  EXPECT_EQ(laptop.names(), (std::vector<std::string>{"Home", "Travel"}));
  EXPECT_EQ(home.activeName(), "Home");
}

TEST(ProfileFolderSyncTest, RoundTripsTheLibraryBetweenTwoDataRootsSealedInTheFolder) {
  kit::testing::TempDir folder;
  const std::string key = ProfileFolderSync::makeSyncKey();
  // Hex text with two digits a byte, so 64 characters stand for 32 bytes.
  ASSERT_EQ(key.size(), 64u);
  SyncMachine home, laptop;
  home.add(testing::kProfileA, "Home", 1000);
  home.add(testing::kProfileB, "Office", 2000);

  // The first sync uploads; the folder shows no name, address or secret.
  auto uploaded = home.sync(folder.path(), key).sync();
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().description;
  EXPECT_EQ(uploaded->kind, FolderSyncOutcome::Kind::uploaded);
  EXPECT_EQ(uploaded->profileCount, 2);
  const std::string sealed = folder_sync_file_text(home.sync(folder.path(), key).file());
  // Without this check a missing file would pass every search below, since nothing is found in
  // empty text.
  ASSERT_FALSE(sealed.empty());
  for (const char* plain : {"Home", "Office", "192.0.2.1", "secret-a", "proxies"})
    EXPECT_EQ(sealed.find(plain), std::string::npos) << plain;

  // The other machine takes both, adds its own, and syncs back.
  auto pulled = laptop.sync(folder.path(), key).sync();
  ASSERT_TRUE(pulled.ok()) << pulled.error().description;
  EXPECT_EQ(pulled->kind, FolderSyncOutcome::Kind::pulledLatest);
  EXPECT_EQ(laptop.names(), (std::vector<std::string>{"Home", "Office"}));
  laptop.add(testing::kProfileA, "Travel", 3000);
  // The laptop holds Travel, which the folder lacks, so this is a merge: two pulled profiles and
  // one added make three.
  auto merged = laptop.sync(folder.path(), key).sync();
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->kind, FolderSyncOutcome::Kind::merged);
  EXPECT_EQ(merged->profileCount, 3);

  auto back = home.sync(folder.path(), key).sync();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(home.names(), (std::vector<std::string>{"Home", "Office", "Travel"}));
  // Ids and texts match on both sides.
  EXPECT_EQ(home.store()()->load()->profiles, laptop.store()()->load()->profiles);
}

TEST(ProfileFolderSyncTest, RefusesAWrongKeyAndReportsEmptySides) {
  kit::testing::TempDir folder;
  SyncMachine home, stranger;
  // With both sides empty a sync succeeds and says so in its kind. The key here is plain words:
  // the sixty-four digit rule belongs to syncKeyBytes(), not to the sync itself.
  EXPECT_EQ(home.sync(folder.path(), "first sync key").sync()->kind, FolderSyncOutcome::Kind::folderHasNoProfiles);
  EXPECT_EQ(home.sync(folder.path(), "first sync key").forcePush()->kind, FolderSyncOutcome::Kind::noLocalProfiles);
  // The same empty folder is an error for a forced pull, while sync() reports it as an ordinary
  // outcome.
  auto nothing = home.sync(folder.path(), "first sync key").forcePull();
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().code, "folderHasNoProfiles");

  home.add(testing::kProfileA, "Home", 1000);
  ASSERT_TRUE(home.sync(folder.path(), "first sync key").forcePush().ok());
  auto wrong = stranger.sync(folder.path(), "second sync key").sync();
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().code, "decryptionFailed");
  // The refused file must leave no trace in the library that tried to read it.
  EXPECT_TRUE(stranger.names().empty());

  // A damaged file is refused and this library is left as it is.
  std::ofstream(home.sync(folder.path(), "first sync key").file(), std::ios::binary | std::ios::trunc) << "CVPA garbage";
  auto damaged = home.sync(folder.path(), "first sync key").sync();
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(home.names(), (std::vector<std::string>{"Home"}));

  // The subfolder was never created, and a sync must report that instead of treating it as an
  // empty folder.
  auto missing = home.sync(folder.path() / "gone", "first sync key").sync();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, "folderUnavailable");
}

TEST(ProfileFolderSyncTest, ReadsASyncKeyOnlyFromSixtyFourHexDigits) {
  const std::string key = ProfileFolderSync::makeSyncKey();
  const auto bytes = ProfileFolderSync::syncKeyBytes(key);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), ProfileFolderSync::kSyncKeyBytes);
  // Holds only if makeSyncKey() and syncKeyText() write the digits in the same letter case.
  EXPECT_EQ(ProfileFolderSync::syncKeyText(*bytes), key);
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Letter case and white space are ignored, even a line break inside the key: 20 digits, a break,
  // then the other 44 give the same bytes.
  EXPECT_EQ(ProfileFolderSync::syncKeyBytes(" " + upper.substr(0, 20) + "\r\n" + upper.substr(20) + "\t"), bytes);
  // The refused texts have 63, 65 and 66 digits, then 64 characters ending in two that are not
  // hex, then none, then 64 digits split by a dash.
  for (const std::string& refused : {key.substr(1), key + "0", key + "00", key.substr(2) + "zz", std::string(),
                                     key.substr(0, 32) + "-" + key.substr(32)})
    EXPECT_FALSE(ProfileFolderSync::syncKeyBytes(refused)) << refused;
}

}  // namespace
}  // namespace app
