#include "kit/core/profile_key_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "kit/core/crypto.h"
#include "kit/core/sealed_file.h"
#include "kit/core/testing.h"

namespace kit {
namespace {

TEST(ProfileKeyStore, WithoutSecretServiceKeysRestIn0600FilesAndTheFallbackIsLogged) {
  testing::TempRoot t;
  testing::CapturedLog log;
  auto store = DataProtectionProfileKeyStore::open(t.root, std::unique_ptr<SecretBackend>());
  EXPECT_FALSE(store.uses_secret_service());
  EXPECT_TRUE(log.records.empty());  // logged when a key is first kept in a file

  auto key = store.key("profile-library");
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(log.contains("stage=keyStore fallback=file reason=secretServiceUnavailable"));
  ASSERT_EQ(log.records.front().level, LogLevel::warning);
  EXPECT_EQ(key->size(), 32u);
  auto file = t.root.path() / "Keys" / std::string(DataProtectionProfileKeyStore::kDefaultService) /
              "profile-library.key";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same key comes back from a new store over the same root.
  auto reopened = DataProtectionProfileKeyStore::open(t.root, std::unique_ptr<SecretBackend>());
  EXPECT_EQ(*reopened.key("profile-library"), *key);
  ASSERT_TRUE(reopened.delete_all_keys().ok());
  EXPECT_EQ(*reopened.existing_key("profile-library"), std::nullopt);
  EXPECT_EQ(reopened.key("../escape").error().code, "invalidKeyIdentifier");
}

TEST(ProfileKeyStore, UsesTheSecretServiceWhenOneAnswers) {
  testing::TempRoot t;
  auto fake = std::make_unique<FakeSecretBackend>();
  auto* backend = fake.get();
  testing::CapturedLog log;
  auto store = DataProtectionProfileKeyStore::open(t.root, std::move(fake));
  EXPECT_TRUE(store.uses_secret_service());
  EXPECT_TRUE(log.records.empty());
  auto key = store.key("k1");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(backend->keys.at("k1"), *key);
  EXPECT_EQ(*t.root.list("Keys"), std::vector<std::string>{});

  backend->fail = true;
  EXPECT_EQ(store.key("k2").error().code, "keyStoreUnavailable");
  backend->fail = false;
  backend->keys["short"] = Bytes(5, 1);
  EXPECT_EQ(store.key("short").error().code, "corrupt");
}

// A keyring that answers lookups but keeps nothing: no default collection,
// or its "new keyring" prompt cancelled; at the first store or only at a
// later one.
TEST(ProfileKeyStore, AKeyringThatRefusesToKeepItemsFallsBackToFiles) {
  const auto file_of = [](testing::TempRoot& t, const std::string& id) {
    return t.root.read_file("Keys/" + std::string(DataProtectionProfileKeyStore::kDefaultService) + "/" + id + ".key");
  };
  {
    testing::TempRoot t;
    auto fake = std::make_unique<FakeSecretBackend>();
    fake->refuse_store = true;
    auto* backend = fake.get();
    testing::CapturedLog log;
    auto store = DataProtectionProfileKeyStore::open(t.root, std::move(fake));
    EXPECT_TRUE(log.records.empty());
    auto key = store.key("profile-library");
    ASSERT_TRUE(key.ok()) << key.error().description;
    EXPECT_FALSE(store.uses_secret_service());
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].level, LogLevel::warning);
    EXPECT_TRUE(log.contains("stage=keyStore fallback=file reason=secretServiceRefusedStore path=" +
                             (t.root.path() / "Keys" / std::string(DataProtectionProfileKeyStore::kDefaultService))
                                 .string() +
                             " error=The key store cannot be reached."));
    EXPECT_EQ(**file_of(t, "profile-library"), *key);
    EXPECT_TRUE(backend->keys.empty());

    // Another store in this run does not ask the keyring again for a new
    // key (its prompt was cancelled once).
    auto again = std::make_unique<FakeSecretBackend>();
    auto* asked = again.get();
    auto second = DataProtectionProfileKeyStore::open(t.root, std::move(again));
    ASSERT_TRUE(second.key("fake-ip-cache.v1").ok());
    EXPECT_TRUE(asked->keys.empty());
    EXPECT_TRUE(file_of(t, "fake-ip-cache.v1")->has_value());

    // The refusal is kept beside the keys, so a later start does not raise
    // the prompt either, until the user asks for the keyring again.
    EXPECT_TRUE(DataProtectionProfileKeyStore::keyring_declined(t.root));
    EXPECT_TRUE(std::filesystem::exists(t.root.path() / "Keys" /
                                        std::string(DataProtectionProfileKeyStore::kDefaultService) /
                                        ".keyring-declined"));
    ASSERT_TRUE(DataProtectionProfileKeyStore::ask_keyring_again(t.root).ok());
    EXPECT_FALSE(DataProtectionProfileKeyStore::keyring_declined(t.root));
    auto asked_again = std::make_unique<FakeSecretBackend>();
    auto* keeps = asked_again.get();
    auto third = DataProtectionProfileKeyStore::open(t.root, std::move(asked_again));
    ASSERT_TRUE(third.key("after-asking").ok());
    EXPECT_EQ(keeps->keys.size(), 1u);

    // The keyring works on the next start: the key written meanwhile is
    // still the one handed out, not a new one that would strand the library.
    auto healed = std::make_unique<FakeSecretBackend>();
    auto reopened = DataProtectionProfileKeyStore::open(t.root, std::move(healed));
    EXPECT_TRUE(reopened.uses_secret_service());
    EXPECT_EQ(*reopened.key("profile-library"), *key);
  }
  {
    testing::TempRoot t;
    auto fake = std::make_unique<FakeSecretBackend>();
    auto* backend = fake.get();
    testing::CapturedLog log;
    auto store = DataProtectionProfileKeyStore::open(t.root, std::move(fake));
    ASSERT_TRUE(store.uses_secret_service());
    EXPECT_TRUE(log.records.empty());
    EXPECT_TRUE(backend->keys.empty());
    auto kept = store.key("kept");
    ASSERT_TRUE(kept.ok());
    backend->refuse_store = true;  // the prompt of the real store is cancelled
    auto key = store.key("profile-library");
    ASSERT_TRUE(key.ok()) << key.error().description;
    EXPECT_TRUE(log.contains("stage=keyStore fallback=file reason=secretServiceRefusedStore"));
    EXPECT_FALSE(store.uses_secret_service());
    EXPECT_EQ(**file_of(t, "profile-library"), *key);
    // Keys the keyring already held stay readable, and are not copied.
    EXPECT_EQ(*store.key("kept"), *kept);
    EXPECT_EQ(*file_of(t, "kept"), std::nullopt);
    ASSERT_TRUE(store.delete_all_keys().ok());
    EXPECT_TRUE(backend->keys.empty());
    EXPECT_EQ(*store.existing_key("profile-library"), std::nullopt);
  }
}

TEST(SealedFile, RoundTripsAndRefusesAnotherKeyOrName) {
  testing::TempRoot t;
  auto key = random_bytes(32);
  ASSERT_TRUE(write_sealed_file(t.root, "Profiles/a.sealed", key, to_bytes("password: p4ss-XYZ")).ok());
  auto back = read_sealed_file(t.root, "Profiles/a.sealed", key);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(to_string(**back), "password: p4ss-XYZ");
  EXPECT_EQ(read_sealed_file(t.root, "Profiles/a.sealed", random_bytes(32)).error().code, "decryptionFailed");
  // The same bytes under another name do not open.
  auto raw = *t.root.read_file("Profiles/a.sealed");
  ASSERT_TRUE(t.root.write_file("Profiles/b.sealed", *raw).ok());
  EXPECT_EQ(read_sealed_file(t.root, "Profiles/b.sealed", key).error().code, "decryptionFailed");
  EXPECT_EQ(*read_sealed_file(t.root, "Profiles/none.sealed", key), std::nullopt);
}

}  // namespace
}  // namespace kit
