#include "kit/stores/profile_catalog_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kit/core/testing.h"

namespace kit {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProfile =
    "proxies:\n  - name: node-a\n    type: ss\n    server: 192.0.2.1\n    port: 8388\n"
    "    cipher: aes-128-gcm\n    password: p4ss-XYZ\nrules:\n  - MATCH,node-a\n";

bool any_file_contains(const fs::path& dir, std::string_view needle) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

struct CatalogFixture : ::testing::Test {
  testing::TempRoot t;
  testing::CapturedLog quiet;  // the key-file fallback warning
  DataProtectionProfileKeyStore keys = DataProtectionProfileKeyStore::open(t.root, nullptr);
  ProfileCatalogStore store = ProfileCatalogStore::applicationGroup(t.root, keys).value();
};

TEST_F(CatalogFixture, NoSecretRestsInClearAnywhereUnderTheRoot) {
  ProfileSubscription sub{"https://example.com/sub?token=p4ss-XYZ", date_from_unix_ms(1000), std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt, false};
  auto catalog = store.addValidated(kProfile, "Work", date_from_unix_ms(5), sub, true);
  ASSERT_TRUE(catalog.ok()) << catalog.error().description;
  ProfileOverride overrides;
  overrides.hiddenKeywords = {"p4ss-XYZ"};
  ASSERT_TRUE(store.setOverrides(catalog->profiles[0].id, overrides).ok());
  ASSERT_TRUE(store.addNative("[{\"password\":\"p4ss-XYZ\"}]", std::string(kProfile), "Native", {}, false).ok());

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
  auto b = store.addValidated(kProfile, " Work ", date_from_unix_ms(2), std::nullopt, true);
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->profiles.size(), 2u);
  EXPECT_EQ(b->profiles[1].profile.name, "Work 2");
  const auto first = b->profiles[0].id;
  const auto second = b->profiles[1].id;
  EXPECT_EQ(b->activeID, second);

  EXPECT_EQ(store.rename(first, "Work 2").error().code, "duplicateName");
  EXPECT_EQ(store.rename(first, "   ").error().code, "invalidName");
  EXPECT_EQ(store.rename("nope", "x").error().code, "profileNotFound");
  EXPECT_EQ(store.addValidated(" \n", "Blank", {}, std::nullopt, false).error().code, "invalidProfile");
  EXPECT_EQ(store.addValidated("\xff\xfe", "Bin", {}, std::nullopt, false).error().code, "invalidProfile");
  ASSERT_TRUE(store.rename(first, "Home").ok());
  ASSERT_TRUE(store.activate(first).ok());
  auto after = store.remove(second);
  ASSERT_TRUE(after.ok());

  auto reopened = ProfileCatalogStore::applicationGroup(t.root, DataProtectionProfileKeyStore::open(t.root, nullptr));
  auto loaded = reopened->load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, *after);
  EXPECT_EQ(loaded->active()->profile.name, "Home");

  // Removing the active profile clears the provider's copy.
  ASSERT_TRUE(store.remove(first).ok());
  EXPECT_EQ(ActiveProfileStore::applicationGroup(t.root, keys)->loadValidated().error().code, "noActiveProfile");
}

TEST_F(CatalogFixture, ALostKeyIsReportedNotTakenForAnEmptyLibrary) {
  ASSERT_TRUE(store.addValidated(kProfile, "Work", {}, std::nullopt, true).ok());
  ASSERT_TRUE(keys.delete_all_keys().ok());
  EXPECT_EQ(store.load().error().code, "profileKeyMissing");
  // A different key opens nothing.
  ASSERT_TRUE(keys.key(DataProtectionProfileKeyStore::kLibraryKeyId).ok());
  EXPECT_EQ(store.load().error().code, "decryptionFailed");
}

}  // namespace
}  // namespace kit
