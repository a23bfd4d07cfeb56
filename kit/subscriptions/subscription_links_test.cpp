/*
 * Tests the parsing of links that ask to add a subscription, and the carrying over of saved group
 * choices when a profile's text changes. The first test needs no state. The second fills a store
 * under a temporary root, runs one migration and reads back both the old and the new entries.
 */
#include <gtest/gtest.h>

#include "kit/core/testing.h"
#include "kit/subscriptions/external_subscription_link.h"
#include "kit/subscriptions/profile_settings_migration.h"

namespace kit {
namespace {

TEST(ExternalSubscriptionLinkParser, TakesHttpsAddressesOnly) {
  // Scheme, action and parameter name match in any case, and the first of the two addresses is
  // taken. The address keeps its case, user and port, while the host is lowered and stripped of
  // both.
  auto ok = ExternalSubscriptionLinkParser::parse(
      "CORVANE://Install-Config?name=x&URL=https%3A%2F%2Fuser%40Sub.Example%3A8443%2Fapi%3Ftoken%3Dabc&url=https://other");
  ASSERT_TRUE(ok.ok()) << ok.error().description;
  EXPECT_EQ(ok->url, "https://user@Sub.Example:8443/api?token=abc");
  EXPECT_EQ(ok->host, "sub.example");
  EXPECT_EQ(ok->id.size(), 36u);
  // Parsing the same link twice must give two different ids.
  EXPECT_NE(ExternalSubscriptionLinkParser::parse("corvane://subscribe?url=https://a.test/s")->id,
            ExternalSubscriptionLinkParser::parse("corvane://subscribe?url=https://a.test/s")->id);

  const auto insecure = ExternalSubscriptionLinkParser::parse("corvane://install-config?url=http%3A%2F%2Fa.test%2Fs");
  ASSERT_FALSE(insecure.ok());
  EXPECT_EQ(insecure.error().code, "externalSubscriptionLinkInsecure");
  EXPECT_EQ(insecure.error().description,
            "This link asks for a subscription over an unencrypted connection. Only https subscriptions can be "
            "added, because a subscription carries node passwords.");
  // A well-formed address with any scheme other than https counts as insecure, not as invalid.
  EXPECT_EQ(ExternalSubscriptionLinkParser::parse("corvane://install-config?url=ftp://a.test").error().code,
            "externalSubscriptionLinkInsecure");
  // In turn: another scheme, another action, no parameters, no address, a broken percent escape,
  // and an address without a host.
  for (const char* bad : {"https://a.test/s", "corvane://connect", "corvane://install-config",
                          "corvane://install-config?name=x", "corvane://install-config?url=%zz",
                          "corvane://install-config?url=https://"})
    EXPECT_EQ(ExternalSubscriptionLinkParser::parse(bad).error().code, "externalSubscriptionLinkInvalid") << bad;
}

TEST(ProfileSettingsMigration, CarriesSelectionsThatStillExist) {
  testing::TempRoot t;
  ProxySelectionStore store(t.root);
  const std::string node = ", type: ss, server: 192.0.2.1, port: 1, cipher: aes-128-gcm, password: p}";
  const std::string before = "proxies: [{name: a" + node + ", {name: b" + node +
                             "]\nproxy-groups: [{name: G, type: select, proxies: [a, b]}, {name: H, type: select, "
                             "proxies: [a]}]\n";
  const std::string after = "proxies: [{name: a" + node + ", {name: c" + node +
                            "]\nproxy-groups: [{name: G, type: select, proxies: [a, c]}, {name: P, type: select, "
                            "proxies: [DIRECT], use: [remote]}]\n";
  const std::string from = profile_settings_key(before);
  // P is not in the old text, which does not matter: choices are tested against the new text only.
  ASSERT_TRUE(store.save(ProxySelectionStore::Kind::user, from, {{"G", "a"}, {"H", "a"}, {"P", "x"}}).ok());
  ASSERT_TRUE(store.save(ProxySelectionStore::Kind::verified, from, {{"G", "b"}}).ok());
  ProfileOverride record;
  CustomProxyGroup mine;
  mine.id = "1";
  mine.name = "Mine";
  // This group exists only in the override record, not in either text.
  mine.manualNodes = {"c"};
  record.customGroups = {mine};
  // Saved under the new key before the migration, so the test can tell merging from overwriting.
  ASSERT_TRUE(store.save(ProxySelectionStore::Kind::user, profile_settings_key(after), {{"Mine", "c"}}).ok());

  auto report = ProfileSettingsMigration::migrate(store, before, after, record);
  ASSERT_TRUE(report.ok()) << report.error().description;
  // G keeps a; H is gone; P takes members from a provider; b left G.
  EXPECT_EQ(*report, (ProfileSettingsMigrationReport{2, 2}));
  // G and P are carried over and join the choice for Mine that was already there.
  EXPECT_EQ(*store.load(ProxySelectionStore::Kind::user, profile_settings_key(after)),
            (ProxySelections{{"G", "a"}, {"Mine", "c"}, {"P", "x"}}));
  // The only verified choice was b in G, and G now lists a and c, so nothing is left to carry.
  EXPECT_TRUE(store.load(ProxySelectionStore::Kind::verified, profile_settings_key(after))->empty());
  EXPECT_TRUE(store.load(ProxySelectionStore::Kind::user, from)->empty());
}

}  // namespace
}  // namespace kit
