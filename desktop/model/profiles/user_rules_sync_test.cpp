// The user's custom rules and bypass policy in the folder sync, and the
// model's reload after a sync replaced them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "desktop/model/profiles/custom_rules.h"
#include "desktop/model/profiles/profile_folder_sync.h"
#include "desktop/model/profiles/profile_test_fixture.h"
#include "desktop/model/profiles/user_rule_stores.h"
#include "kit/codecs/portable_archive.h"
#include "kit/codecs/provider_message_codec.h"
#include "kit/core/profile_key_store.h"
#include "kit/stores/custom_rule_store.h"
#include "kit/stores/runtime_policy_stores.h"

namespace app {
namespace {

using namespace std::chrono_literals;

kit::CustomRule rule(const std::string& line, const std::string& id) { return *kit::CustomRule::parse(line, id); }
kit::BypassPolicy bypass(std::initializer_list<const char*> destinations) {
  kit::BypassPolicy policy;
  int n = 0;
  for (const char* d : destinations) policy.rules.push_back(*kit::BypassRule::parse(d, "b" + std::to_string(++n)));
  return policy;
}

// One computer: its application group with the library, the rule stores
// and a key store.
struct Computer {
  kit::testing::TempRoot group;
  std::shared_ptr<kit::DataProtectionProfileKeyStore> keys =
      std::make_shared<kit::DataProtectionProfileKeyStore>(kit::DataProtectionProfileKeyStore::open(group.root, nullptr));
  ProfileFolderSync::StoreFactory store() {
    return [root = group.root, k = keys] { return kit::ProfileCatalogStore::applicationGroup(root, *k); };
  }
  ProfileFolderSync sync(const std::filesystem::path& folder, const std::string& key) {
    return ProfileFolderSync(folder, store(), key, kit::PasswordKdfParameters{1, 8192}, kit::now_date,
                             user_rule_stores(group.root));
  }
  void addProfile(const char* yaml, const char* name) {
    ASSERT_TRUE(store()()->addValidated(yaml, name, kit::date_from_unix_ms(1000), std::nullopt, false).ok());
  }
  // Rules edited here at `editedAt` (the stores' files carry the date).
  void editRules(std::vector<kit::CustomRule> rules, const kit::BypassPolicy& policy, std::filesystem::file_time_type editedAt) {
    ASSERT_TRUE(kit::CustomRuleStore(group.root).replaceAll(std::move(rules)).ok());
    ASSERT_TRUE(kit::BypassPolicyStore::applicationGroup(group.root).save(policy).ok());
    for (auto file : {kit::CustomRuleStore::kFile, kit::BypassPolicyStore::kFile})
      std::filesystem::last_write_time(group.root.path() / std::string(file), editedAt);
  }
  std::vector<kit::CustomRule> rules() { return kit::CustomRuleStore(group.root).load().value(); }
  kit::BypassPolicy policy() { return kit::BypassPolicyStore::applicationGroup(group.root).load().value(); }
};

TEST(UserRulesFolderSync, TheLaterChangeOfEitherComputerWins) {
  kit::testing::TempDir folder;
  const std::string key = ProfileFolderSync::makeSyncKey();
  Computer home, laptop;
  home.addProfile(testing::kProfileA, "Home");
  const auto t0 = std::filesystem::file_time_type::clock::now() - 1h;
  home.editRules({rule("DOMAIN-SUFFIX,home.example,DIRECT", "r1")}, bypass({"10.0.0.0/8"}), t0);

  // The first computer uploads its rules with its library.
  auto up = home.sync(folder.path(), key).sync();
  ASSERT_TRUE(up.ok()) << up.error().description;
  EXPECT_EQ(up->pulledUserRules, std::nullopt);

  // The second, with none of its own yet, takes them.
  auto down = laptop.sync(folder.path(), key).sync();
  ASSERT_TRUE(down.ok()) << down.error().description;
  ASSERT_TRUE(down->pulledUserRules);
  EXPECT_EQ(laptop.rules(), home.rules());
  EXPECT_EQ(laptop.policy(), home.policy());
  EXPECT_EQ(down->pulledUserRules->customRules, home.rules());

  // Nothing changed: nothing is pulled again.
  auto again = laptop.sync(folder.path(), key).sync();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->pulledUserRules, std::nullopt);

  // A later edit on the laptop reaches home; home's older state does not
  // overwrite it.
  laptop.editRules({rule("DOMAIN,laptop.example,REJECT", "r2"), rule("DOMAIN-SUFFIX,home.example,DIRECT", "r1")},
                   bypass({"192.168.0.0/16"}), t0 + 30min);
  ASSERT_TRUE(laptop.sync(folder.path(), key).sync().ok());
  auto pulledHome = home.sync(folder.path(), key).sync();
  ASSERT_TRUE(pulledHome.ok());
  ASSERT_TRUE(pulledHome->pulledUserRules);
  EXPECT_EQ(home.rules(), laptop.rules());
  EXPECT_EQ(home.policy(), bypass({"192.168.0.0/16"}));

  // Forced directions ignore the dates.
  home.editRules({}, bypass({}), t0 - 1h);
  auto pushed = home.sync(folder.path(), key).forcePush();
  ASSERT_TRUE(pushed.ok());
  auto forced = laptop.sync(folder.path(), key).forcePull();
  ASSERT_TRUE(forced.ok());
  ASSERT_TRUE(forced->pulledUserRules);
  EXPECT_TRUE(laptop.rules().empty());
  EXPECT_TRUE(laptop.policy().rules.empty());
}

TEST(UserRulesFolderSync, ReadsAFileOfTheVersionBeforeAndStaysReadableByIt) {
  // A sync file as the version before this one wrote it: the library
  // alone, no rules (sync key below, cheapest key derivation).
  const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const auto fixture = std::filesystem::path(CORVANE_TESTDATA_DIR) / "library-without-rules.cvsync";
  std::ifstream in(fixture, std::ios::binary);
  ASSERT_TRUE(in) << fixture;
  const kit::Bytes previous{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto opened = kit::PortableProfileArchiveCodec::openContents(previous, key);
  ASSERT_TRUE(opened.ok()) << opened.error().description;
  EXPECT_EQ(opened->userRules, std::nullopt);
  ASSERT_EQ(opened->catalog.profiles.size(), 1u);

  kit::testing::TempDir folder;
  {
    std::ofstream out(folder.path() / std::string(ProfileFolderSync::kFileName), std::ios::binary);
    out.write(reinterpret_cast<const char*>(previous.data()), std::streamsize(previous.size()));
  }
  Computer here;
  here.editRules({rule("DOMAIN-SUFFIX,here.example,DIRECT", "r1")}, bypass({"10.0.0.0/8"}),
                 std::filesystem::file_time_type::clock::now());
  auto synced = here.sync(folder.path(), key).sync();
  ASSERT_TRUE(synced.ok()) << synced.error().description;
  EXPECT_EQ(synced->pulledUserRules, std::nullopt);
  EXPECT_EQ(here.rules().size(), 1u);
  ASSERT_EQ(synced->catalog.profiles.size(), 1u);
  EXPECT_EQ(synced->catalog.profiles[0].profile.name, opened->catalog.profiles[0].profile.name);

  // The folder now carries this computer's rules, and a reader of the
  // library alone (the version before) still opens it.
  std::ifstream written(folder.path() / std::string(ProfileFolderSync::kFileName), std::ios::binary);
  const kit::Bytes now{std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()};
  auto contents = kit::PortableProfileArchiveCodec::openContents(now, key);
  ASSERT_TRUE(contents.ok());
  ASSERT_TRUE(contents->userRules);
  EXPECT_EQ(contents->userRules->customRules, here.rules());
  auto libraryOnly = kit::PortableProfileArchiveCodec::open(now, key);
  ASSERT_TRUE(libraryOnly.ok());
  EXPECT_EQ(libraryOnly->profiles.size(), 1u);
}

// The model's side: a library with an active profile and custom rules
// over a store the test can break.
struct Reload : testing::LibraryFixture {
  std::unique_ptr<CustomRules> custom;
  bool storeBroken = false;
  int reloads = 0;
  Reload() {
    importFile("Work.yaml", testing::kProfileA);
    custom = std::make_unique<CustomRules>(*model, lib(), [this]() -> kit::Result<kit::CustomRuleStore> {
      if (storeBroken) return kit::make_error("corrupt", "The stored custom rules is damaged.");
      return kit::CustomRuleStore(group.root);
    });
  }
  void answerReloads() {
    provider().responder = [this](const kit::Bytes&) -> std::optional<kit::Bytes> {
      ++reloads;
      using Resp = kit::ProxySelectionProviderResponse;
      return *kit::ProxySelectionProviderMessageCodec::encode(Resp{Resp::ProfileReloaded{}});
    };
  }
};

TEST(UserRulesCloudSyncReload, PublishesTheRulesAndReloadsOnlyWhenTheCustomRulesChanged) {
  Reload f;
  f.connect();
  f.answerReloads();
  const auto a = rule("DOMAIN-SUFFIX,a.example,DIRECT", "r1");

  // New custom rules: published, and the connected engine takes them.
  kit::CloudSyncUserRulesSnapshot snapshot{{a}, bypass({"10.0.0.0/8", "198.18.4.0/24", "fd00:a37e::/64"}), {}};
  f.run(f.custom->reloadUserRulesAfterCloudSync(snapshot));
  EXPECT_EQ(f.model->customRules, std::vector<kit::CustomRule>{a});
  // The tunnel's own ranges never reach the published policy.
  EXPECT_EQ(f.model->bypassPolicy, bypass({"10.0.0.0/8"}));
  EXPECT_EQ(f.reloads, 1);
  EXPECT_TRUE(f.log.contains("stage=cloudSyncReload liveReload succeeded"));

  // The same rules with another policy: republished, no reload.
  snapshot.bypassPolicy = bypass({"172.16.0.0/12"});
  f.run(f.custom->reloadUserRulesAfterCloudSync(snapshot));
  EXPECT_EQ(f.model->bypassPolicy, bypass({"172.16.0.0/12"}));
  EXPECT_EQ(f.reloads, 1);
}

TEST(UserRulesCloudSyncReload, WithoutASnapshotEachStoreIsReadOnItsOwn) {
  Reload f;
  const auto a = rule("DOMAIN-SUFFIX,a.example,DIRECT", "r1");
  ASSERT_TRUE(kit::CustomRuleStore(f.group.root).replaceAll({a}).ok());
  f.resources->storedBypass = bypass({"10.0.0.0/8", "198.19.0.1/32"});
  f.run(f.custom->reloadUserRulesAfterCloudSync(std::nullopt));
  EXPECT_EQ(f.model->customRules, std::vector<kit::CustomRule>{a});
  EXPECT_EQ(f.model->bypassPolicy, bypass({"10.0.0.0/8"}));

  // The rules cannot be read: they stay; the policy is still reloaded.
  f.storeBroken = true;
  f.resources->storedBypass = bypass({"192.168.0.0/16"});
  f.run(f.custom->reloadUserRulesAfterCloudSync(std::nullopt));
  EXPECT_EQ(f.model->customRules, std::vector<kit::CustomRule>{a});
  EXPECT_EQ(f.model->bypassPolicy, bypass({"192.168.0.0/16"}));
  // And the other way round.
  f.storeBroken = false;
  f.resources->failBypassLoad = kit::make_error("corrupt", "The stored bypass rules is damaged.");
  ASSERT_TRUE(kit::CustomRuleStore(f.group.root).replaceAll({}).ok());
  f.run(f.custom->reloadUserRulesAfterCloudSync(std::nullopt));
  EXPECT_TRUE(f.model->customRules.empty());
  EXPECT_EQ(f.model->bypassPolicy, bypass({"192.168.0.0/16"}));
}

}  // namespace
}  // namespace app
