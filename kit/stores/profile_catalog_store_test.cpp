/*
 * Exercises the profile library against real files under a temporary root, through the same
 * factories the application uses. The first fixture runs on the default clock and covers sealing,
 * naming, reopening and lost keys. The second injects a clock that the tests move by hand, so that
 * modification dates and removal records can be checked to the millisecond. The last test stands
 * apart and records the order in which the key store connects to a fake keyring and sends its
 * notices.
 */
#include "kit/stores/profile_catalog_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kit/core/testing.h"
#include "kit/stores/active_profile_store.h"
#include "kit/stores/json_file.h"

namespace kit {
namespace {

namespace fs = std::filesystem;

// The password is the marker that the clear-text search looks for, so the two must stay the same
// string.
constexpr std::string_view kProfile =
    "proxies:\n  - name: node-a\n    type: ss\n    server: 192.0.2.1\n    port: 8388\n"
    "    cipher: aes-128-gcm\n    password: p4ss-XYZ\nrules:\n  - MATCH,node-a\n";

// Reads each regular file whole and as bytes, so the needle is found wherever it lies, also in
// binary data. File names are not searched.
bool any_file_contains(const fs::path& dir, std::string_view needle) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Members are built in the order declared: the root must exist before the key store opened on it,
// the log capture before anything that may warn, and the store last.
struct CatalogFixture : ::testing::Test {
  testing::TempRoot t;
  testing::CapturedLog quiet;  // the key-file fallback warning
  DataProtectionProfileKeyStore keys = DataProtectionProfileKeyStore::open(t.root, nullptr);
  ProfileCatalogStore store = ProfileCatalogStore::applicationGroup(t.root, keys).value();
};

TEST_F(CatalogFixture, NoSecretRestsInClearAnywhereUnderTheRoot) {
  // The marker is planted in four places: the subscription address, the profile text, an override
  // keyword and the native node list.
  ProfileSubscription sub{"https://example.com/sub?token=p4ss-XYZ", date_from_unix_ms(1000), std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt, false};
  auto catalog = store.addValidated(kProfile, "Work", date_from_unix_ms(5), sub, true);
  ASSERT_TRUE(catalog.ok()) << catalog.error().description;
  ProfileOverride overrides;
  overrides.hiddenKeywords = {"p4ss-XYZ"};
  ASSERT_TRUE(store.setOverrides(catalog->profiles[0].id, overrides).ok());
  // Not made active, so the provider's copy checked below is still that of the first profile.
  ASSERT_TRUE(store.addNative("[{\"password\":\"p4ss-XYZ\"}]", std::string(kProfile), "Native", {}, false).ok());

  // Covers the library, the provider's copy and whatever else was written under the root.
  EXPECT_FALSE(any_file_contains(t.root.path(), "p4ss-XYZ"));
  // The provider's copy of the active profile is sealed too, and readable.
  auto active = ActiveProfileStore::applicationGroup(t.root, keys)->loadValidated();
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(active->yaml, kProfile);
  EXPECT_EQ(active->overrides, overrides);
}

TEST_F(CatalogFixture, ChangesReturnTheNewCatalogAndSurviveReopen) {
  auto a = store.addValidated(kProfile, "Work", date_from_unix_ms(1), std::nullopt, false);
  ASSERT_TRUE(a.ok());
  // The first profile becomes active even when not asked to be.
  EXPECT_EQ(a->activeID, a->profiles[0].id);
  // The spaces are trimmed before the name is compared, so this collides with "Work" and is stored
  // as "Work 2".
  auto b = store.addValidated(kProfile, " Work ", date_from_unix_ms(2), std::nullopt, true);
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->profiles.size(), 2u);
  EXPECT_EQ(b->profiles[1].profile.name, "Work 2");
  const auto first = b->profiles[0].id;
  const auto second = b->profiles[1].id;
  EXPECT_EQ(b->activeID, second);

  // The other profile holds this name by now; a profile's own name would be accepted.
  EXPECT_EQ(store.rename(first, "Work 2").error().code, "duplicateName");
  EXPECT_EQ(store.rename(first, "   ").error().code, "invalidName");
  EXPECT_EQ(store.rename("nope", "x").error().code, "profileNotFound");
  // The text is checked before the name and before the library is loaded, so these two report the
  // text although their names are fine.
  EXPECT_EQ(store.addValidated(" \n", "Blank", {}, std::nullopt, false).error().code, "invalidProfile");
  EXPECT_EQ(store.addValidated("\xff\xfe", "Bin", {}, std::nullopt, false).error().code, "invalidProfile");
  ASSERT_TRUE(store.rename(first, "Home").ok());
  // Activating the first profile makes the removal below one of an inactive profile, which leaves
  // the active id in place.
  ASSERT_TRUE(store.activate(first).ok());
  auto after = store.remove(second);
  ASSERT_TRUE(after.ok());

  // A second key store opened on the same root has to find the key on disk, so this shows that
  // nothing depends on the first store's memory.
  auto reopened = ProfileCatalogStore::applicationGroup(t.root, DataProtectionProfileKeyStore::open(t.root, nullptr));
  auto loaded = reopened->load();
  ASSERT_TRUE(loaded.ok());
  // Comparing whole catalogs covers the removal record and the active id as well as the profiles.
  EXPECT_EQ(*loaded, *after);
  EXPECT_EQ(loaded->active()->profile.name, "Home");

  // Removing the active profile clears the provider's copy.
  ASSERT_TRUE(store.remove(first).ok());
  EXPECT_EQ(ActiveProfileStore::applicationGroup(t.root, keys)->loadValidated().error().code, "noActiveProfile");
}

TEST_F(CatalogFixture, ALostKeyIsReportedNotTakenForAnEmptyLibrary) {
  ASSERT_TRUE(store.addValidated(kProfile, "Work", {}, std::nullopt, true).ok());
  // Only the keys go; the sealed file stays, and that is what load tells apart from an empty
  // library.
  ASSERT_TRUE(keys.delete_all_keys().ok());
  EXPECT_EQ(store.load().error().code, "profileKeyMissing");
  // A different key opens nothing.
  ASSERT_TRUE(keys.key(DataProtectionProfileKeyStore::kLibraryKeyId).ok());
  EXPECT_EQ(store.load().error().code, "decryptionFailed");
}

// A library whose clock the test moves.
struct ClockedCatalogFixture : ::testing::Test {
  testing::TempRoot t;
  testing::CapturedLog quiet;
  DataProtectionProfileKeyStore keys = DataProtectionProfileKeyStore::open(t.root, nullptr);
  // Shared with the clock inside the store, which copies the pointer and not the date, so at()
  // takes effect on a store already built.
  std::shared_ptr<Date> now = std::make_shared<Date>(date_from_unix_ms(1000));
  ProfileCatalogStore store =
      ProfileCatalogStore::applicationGroup(t.root, keys, [clock = now] { return *clock; }).value();
  void at(std::int64_t ms) { *now = date_from_unix_ms(ms); }
  // Loads from disk on each call, so the checks see what was stored and not what a change
  // returned. The id must be in the library, as the result of find is not checked.
  ActiveProfile profile(std::string_view id) { return store.load()->find(id)->profile; }
};

TEST_F(ClockedCatalogFixture, EveryEditStampsItsDateAndBookkeepingDoesNot) {
  auto sub = ProfileSubscription::fresh("https://example.com/sub");
  auto added = store.addValidated(kProfile, "Work", date_from_unix_ms(5), sub, true);
  ASSERT_TRUE(added.ok());
  const auto id = added->profiles[0].id;
  // A new profile is stamped with its import date, 5, and not with the clock, which stands at
  // 1000.
  EXPECT_EQ(profile(id).modifiedAt, date_from_unix_ms(5));

  at(100);
  ASSERT_TRUE(store.rename(id, "Home").ok());
  EXPECT_EQ(profile(id).modifiedAt, date_from_unix_ms(100));
  at(200);
  ProfileOverride overrides;
  overrides.hiddenKeywords = {"HK"};
  ASSERT_TRUE(store.setOverrides(id, overrides).ok());
  EXPECT_EQ(profile(id).modifiedAt, date_from_unix_ms(200));
  // Saving the same name or overrides again, or activating, is no edit.
  at(300);
  ASSERT_TRUE(store.rename(id, "Home").ok());
  ASSERT_TRUE(store.setOverrides(id, overrides).ok());
  ASSERT_TRUE(store.activate(id).ok());
  EXPECT_EQ(profile(id).modifiedAt, date_from_unix_ms(200));

  // A subscription check that found nothing new only refreshes what the
  // server reports; a changed update interval is the user's edit.
  ActiveProfile checked = profile(id);
  // These three fields are among those is_edit evens out, so the date stays at 200 although the
  // clock says 300.
  checked.subscription->lastCheckedAt = date_from_unix_ms(300);
  checked.subscription->entityTag = "\"v2\"";
  checked.subscription->usage = SubscriptionUsage{1, 2, 3, std::nullopt, date_from_unix_ms(300)};
  checked.modifiedAt = date_from_unix_ms(99999);  // the caller's value is not taken
  ASSERT_TRUE(store.replace(id, checked).ok());
  EXPECT_EQ(profile(id).subscription->entityTag, "\"v2\"");
  EXPECT_EQ(profile(id).modifiedAt, date_from_unix_ms(200));
  at(400);
  ActiveProfile slower = profile(id);
  // The interval is not among the fields is_edit evens out, so this replacement is stamped with
  // 400.
  slower.subscription->autoUpdateInterval = 86400;
  ASSERT_TRUE(store.replace(id, slower).ok());
  EXPECT_EQ(profile(id).modifiedAt, date_from_unix_ms(400));

  auto native = store.addNative("[]", std::string(kProfile), "Native", date_from_unix_ms(10), false);
  const auto nativeID = native->profiles[1].id;
  // The clock still says 400; the 450 checked below can only come from the date passed in.
  ASSERT_TRUE(store.updateNative(nativeID, "[{}]", std::string(kProfile), date_from_unix_ms(450)).ok());
  EXPECT_EQ(profile(nativeID).changedAt(), date_from_unix_ms(450));
}

TEST_F(ClockedCatalogFixture, ARemovalLeavesOnlyIdAndDateUntilItsLifetimeEnds) {
  const auto first = store.addValidated(kProfile, "Work", {}, std::nullopt, false)->profiles[0].id;
  // Profiles are appended in the order added, so the second one is at index 1.
  const auto second = store.addValidated(kProfile, "Home", {}, std::nullopt, false)->profiles[1].id;
  at(500);
  auto removed = store.remove(first);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->removals, (std::vector<ProfileRemoval>{{first, date_from_unix_ms(500)}}));
  EXPECT_EQ(store.load()->removals, removed->removals);

  // Re-importing it from an archive is a change made now: the record goes,
  // so that a sync does not remove it again.
  at(600);
  ProfileCatalog archive;
  archive.profiles.push_back({first, ActiveProfile{"Work", std::string(kProfile), date_from_unix_ms(1)}});
  // Far older than the removal at 500, to show that the import counts as a change made at 600
  // whatever date the archive carries.
  archive.profiles.back().profile.modifiedAt = date_from_unix_ms(1);
  // The id is no longer in the library, so this takes the path that adds a profile rather than the
  // one that replaces it.
  auto imported = store.mergeValidated(archive);
  ASSERT_TRUE(imported.ok());
  EXPECT_TRUE(imported->removals.empty());
  EXPECT_EQ(imported->find(first)->profile.changedAt(), date_from_unix_ms(600));

  // A later removal drops records past their lifetime.
  ASSERT_TRUE(store.remove(first).ok());
  // The first profile is removed again at 600, and the clock then moves on by 181 days. The cutoff
  // is 180 days before that, one day after 600, so its record falls out and only the new one
  // remains.
  const auto later = date_from_unix_ms(600) + ProfileCatalogStore::kRemovalRecordLifetime + std::chrono::days(1);
  *now = later;
  auto both = store.remove(second);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->removals, (std::vector<ProfileRemoval>{{second, later}}));
}

TEST_F(ClockedCatalogFixture, ALibraryWrittenBeforeModificationDatesLoads) {
  // The layout of earlier versions: no modification date, no removals.
  nlohmann::json old{{"version", 1},
                     {"activeID", "A"},
                     {"profiles",
                      {{{"id", "A"}, {"profile", {{"name", "Old"}, {"yaml", kProfile}, {"importedAt", 42}}}}}}};
  // load only looks for an existing key, so one has to be made before the file is written past the
  // store.
  auto key = keys.key(DataProtectionProfileKeyStore::kLibraryKeyId);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE(write_sealed_json_file(t.root, ProfileCatalogStore::kFile, *key, old).ok());
  auto loaded = store.load();
  ASSERT_TRUE(loaded.ok()) << loaded.error().description;
  ASSERT_EQ(loaded->profiles.size(), 1u);
  EXPECT_EQ(loaded->profiles[0].profile.name, "Old");
  // With no modification date stored, the import date of 42 stands in for it.
  EXPECT_EQ(loaded->profiles[0].profile.modifiedAt, date_from_unix_ms(42));
  EXPECT_TRUE(loaded->removals.empty());
  EXPECT_EQ(loaded->activeID, "A");
}

// A fresh start with a keyring that would prompt: opening the stores and
// loading an empty library never reach it; the first key kept does, once,
// and the application hears of it just before; a refused store is told
// as a key kept in a file.
TEST(ProfileKeyStore, TheKeyringIsReachedOnlyWhenAKeyIsFirstKept) {
  for (const bool refuses : {false, true}) {
    SCOPED_TRACE(refuses ? "the prompt is cancelled" : "the keyring keeps the key");
    testing::TempRoot t;
    std::vector<std::string> events;
    // Points at the fake that the key store owns once connected, so it is valid only after the
    // connector has run and while the store lives. It is declared before the store because the
    // connector captures it by reference.
    FakeSecretBackend* backend = nullptr;
    auto store = DataProtectionProfileKeyStore::open(
        t.root, DataProtectionProfileKeyStore::SecretConnector([&]() -> std::unique_ptr<SecretBackend> {
          events.push_back("connect");
          auto fake = std::make_unique<FakeSecretBackend>();
          fake->refuse_store = refuses;
          backend = fake.get();
          return fake;
        }));
    // Each notice records how many keys the keyring holds at that moment, which shows whether it
    // came before or after the attempt to store one.
    set_key_store_notices({[&] { events.push_back("willAskKeyring keys=" + std::to_string(backend->keys.size())); },
                           [&] { events.push_back("answered keys=" + std::to_string(backend->keys.size())); },
                           [&] { events.push_back("keptInFile"); }});
    auto catalog = ProfileCatalogStore::applicationGroup(t.root, store);
    ASSERT_TRUE(catalog.ok());
    ASSERT_TRUE(catalog->load().ok());
    auto active = ActiveProfileStore::applicationGroup(t.root, store);
    ASSERT_TRUE(active.ok());
    EXPECT_EQ(*active->load(), std::nullopt);
    // No "connect" either: with no file stored, both loads return before a key is asked for.
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(store.has_reached_secret_service());

    auto key = store.key("profile-library");
    ASSERT_TRUE(key.ok());
    // The count goes from 0 to 1 when the keyring keeps the key. When it refuses, the count stays
    // 0 and the notice of a key kept in a file follows.
    const std::vector<std::string> first =
        refuses ? std::vector<std::string>{"connect", "willAskKeyring keys=0", "answered keys=0", "keptInFile"}
                : std::vector<std::string>{"connect", "willAskKeyring keys=0", "answered keys=1"};
    EXPECT_EQ(events, first);
    // Later keys do not connect again.
    events.clear();
    ASSERT_TRUE(store.key("profile-library").ok());
    // After a refusal the file notice comes again with the later request, but without a new
    // connection or prompt.
    EXPECT_EQ(events, refuses ? std::vector<std::string>{"keptInFile"} : std::vector<std::string>{});
    // The notices capture locals of this loop pass by reference, so they must be taken back before
    // those go out of scope.
    set_key_store_notices({});
  }
}

}  // namespace
}  // namespace kit
