// Drives the Secret Service backend against a private gnome-keyring that
// run_with_private_keyring.sh starts on its own session bus, under a
// temporary home. Without that wrapper the test skips: it must never touch
// the keyring of the user running it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "kit/core/profile_key_store.h"
#include "kit/core/testing.h"

namespace kit {
namespace {

std::unique_ptr<SecretBackend> connect_with_bounded_wait(const std::string& service) {
  // The daemon may still be claiming its bus name; poll briefly.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (auto backend = connect_secret_service(service)) return backend;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

bool keyring_mode(std::string_view mode) {
  const char* value = std::getenv("KIT_TEST_PRIVATE_KEYRING");
  return value && value == mode;
}

TEST(SecretService, KeysRestInThePrivateKeyring) {
  if (!keyring_mode("unlocked")) GTEST_SKIP() << "needs run_with_private_keyring.sh (gnome-keyring)";
  auto backend = connect_with_bounded_wait("com.corvane.test");
  if (!backend) GTEST_SKIP() << "no Secret Service answered on the private session bus";

  testing::TempRoot t;
  testing::CapturedLog log;
  auto store = DataProtectionProfileKeyStore::open(t.root, std::move(backend), "com.corvane.test");
  EXPECT_TRUE(store.uses_secret_service());
  EXPECT_TRUE(log.records.empty());
  auto key = store.key("profile-library");
  ASSERT_TRUE(key.ok()) << key.error().description;
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(*t.root.list("Keys"), std::vector<std::string>{});

  // A second connection reads the same key back.
  auto again = DataProtectionProfileKeyStore::open(t.root, connect_secret_service("com.corvane.test"), "com.corvane.test");
  ASSERT_TRUE(again.uses_secret_service());
  EXPECT_EQ(*again.key("profile-library"), *key);
  // Another service does not see it.
  auto other = DataProtectionProfileKeyStore::open(t.root, connect_secret_service("com.corvane.other"), "com.corvane.other");
  EXPECT_EQ(*other.existing_key("profile-library"), std::nullopt);

  ASSERT_TRUE(again.delete_key("profile-library").ok());
  EXPECT_EQ(*store.existing_key("profile-library"), std::nullopt);
  ASSERT_TRUE(store.key("a").ok());
  ASSERT_TRUE(store.key("b").ok());
  ASSERT_TRUE(store.delete_all_keys().ok());
  EXPECT_EQ(*store.existing_key("a"), std::nullopt);
  EXPECT_EQ(*store.existing_key("b"), std::nullopt);
}

// The session of a new user whose keyring was never set up: the Secret
// Service answers, but has no default collection to keep a key in.
TEST(SecretService, AKeyringWithoutADefaultCollectionFallsBackToFiles) {
  if (!keyring_mode("no-default-collection")) {
    GTEST_SKIP() << "needs run_with_private_keyring.sh --no-default-collection (gnome-keyring)";
  }
  auto backend = connect_with_bounded_wait("com.corvane.test");
  if (!backend) GTEST_SKIP() << "no Secret Service answered on the private session bus";

  testing::TempRoot t;
  testing::CapturedLog log;
  auto store = DataProtectionProfileKeyStore::open(t.root, std::move(backend), "com.corvane.test");
  // Nothing is asked of the keyring before a key is kept.
  EXPECT_TRUE(log.records.empty());
  auto key = store.key("profile-library");
  ASSERT_TRUE(key.ok()) << key.error().description;
  EXPECT_FALSE(store.uses_secret_service());
  EXPECT_TRUE(log.contains("stage=keyStore fallback=file reason=secretServiceRefusedStore path="));
  EXPECT_EQ(**t.root.read_file("Keys/com.corvane.test/profile-library.key"), *key);
}

}  // namespace
}  // namespace kit
