/*
 * Runs the preference, settings, rule, routing-resource and traffic stores against a temporary
 * root or in-memory defaults, and checks what they keep, what they return and which error codes
 * they give. The persistence tests save through one set of objects and read through newly made
 * ones, so a value that never reached the disk fails them. Other tests plant damaged or mistyped
 * data under the stores' own keys and file names, to tell a quiet fallback from a reported error.
 */
#include <gtest/gtest.h>

#include <future>

#include "kit/core/testing.h"
#include "kit/stores/custom_rule_store.h"
#include "kit/stores/preference_stores.h"
#include "kit/stores/routing_resource_store.h"
#include "kit/stores/runtime_policy_stores.h"
#include "kit/stores/traffic_statistics_store.h"

namespace kit {
namespace {

// Opens the defaults of the root afresh, as a new process would.
std::unique_ptr<JsonFileDefaults> reopen(const AppGroupRoot& root) {
  return JsonFileDefaults::open(AppGroupRoot::open(root.path()).value(), "com.corvane.desktop").value();
}

TEST(PreferenceStores, ReopenWithTheirData) {
  testing::TempRoot t;
  {
    // The inner scope destroys these defaults before the second reopen() below, so the values
    // checked there cannot come from this object's memory.
    auto d = reopen(t.root);
    ASSERT_TRUE(ConnectionIntentStore(*d).save({true, date_from_unix_ms(77)}).ok());
    ASSERT_TRUE(PrivacyConsentStore(*d).accept(3).ok());
    ASSERT_TRUE(RoutingModePreferenceStore(*d).save(RoutingMode::global).ok());
    ASSERT_TRUE(AppLanguagePreferenceStore(*d).save(AppLanguagePreference::simplifiedChinese).ok());
    AppAutomationPreferences automation;
    automation.notifyNodeSwitches = true;
    automation.shortcuts.enabled = true;
    automation.shortcuts.assign(GlobalShortcutKey::r, GlobalShortcutAction::toggleConnection);
    ASSERT_TRUE(AppAutomationPreferenceStore(*d).save(automation).ok());
    LocalProxySettings proxy;
    proxy.allowLAN = true;
    proxy.mixedPort = 8080;
    ASSERT_TRUE(LocalProxySettingsStore(*d).save(proxy).ok());
  }
  auto d = reopen(t.root);
  EXPECT_EQ(*ConnectionIntentStore(*d).load(), (ConnectionIntent{true, date_from_unix_ms(77)}));
  EXPECT_TRUE(PrivacyConsentStore(*d).hasAccepted(3));
  // Consent to version 3 does not cover version 4, so a newer text has to be accepted again.
  EXPECT_FALSE(PrivacyConsentStore(*d).hasAccepted(4));
  EXPECT_EQ(RoutingModePreferenceStore(*d).load(), RoutingMode::global);
  EXPECT_EQ(AppLanguagePreferenceStore(*d).load(), AppLanguagePreference::simplifiedChinese);
  auto automation = AppAutomationPreferenceStore(*d).load();
  EXPECT_TRUE(automation.notifyNodeSwitches);
  // Assigning a taken key swaps it: no two actions share one.
  EXPECT_EQ(automation.shortcuts.keys.at(GlobalShortcutAction::toggleConnection), GlobalShortcutKey::r);
  // The swap has to survive the save as well: ruleMode comes back with c, the key it was left with
  // when toggleConnection took r.
  EXPECT_EQ(automation.shortcuts.keys.at(GlobalShortcutAction::ruleMode), GlobalShortcutKey::c);
  EXPECT_EQ(LocalProxySettingsStore(*d).load()->mixedPort, 8080);
}

TEST(PreferenceStores, UnreadableValuesFallBackOrAreReported) {
  InMemoryDefaults d;
  // Each value is planted under a store's own key in a form its reader cannot use: text for the
  // consent version, a number for the routing mode, broken JSON for the automation settings and a
  // boolean for the proxy settings.
  ASSERT_TRUE(d.set(PrivacyConsentStore::defaultKey, std::string("yes")).ok());
  ASSERT_TRUE(d.set(RoutingModePreferenceStore::defaultKey, std::int64_t{1}).ok());
  ASSERT_TRUE(d.set(AppAutomationPreferenceStore::storageKey, std::string("{broken")).ok());
  ASSERT_TRUE(d.set(LocalProxySettingsStore::storageKey, true).ok());
  // The same bad value is seen in two ways. hasAccepted() can only answer yes or no and must lean
  // to no, while acceptedVersion() passes the error on.
  EXPECT_FALSE(PrivacyConsentStore(d).hasAccepted(1));
  EXPECT_EQ(PrivacyConsentStore(d).acceptedVersion().error().code, "wrongType");
  // These two loads return a plain value with no room for an error, so bad data reads as no choice
  // or as the defaults.
  EXPECT_EQ(RoutingModePreferenceStore(d).load(), std::nullopt);
  EXPECT_EQ(AppAutomationPreferenceStore(d).load(), AppAutomationPreferences{});
  EXPECT_EQ(LocalProxySettingsStore(d).load().error().code, "wrongType");
  LocalProxySettings same_ports;
  // Two listeners cannot share one port, so equal ports are refused at save time.
  same_ports.socksPort = same_ports.mixedPort;
  EXPECT_EQ(LocalProxySettingsStore(d).save(same_ports).error().code, "invalidLocalProxySettings");
  // Nothing was planted for this store, and absence is a successful result holding no intent, not
  // an error.
  EXPECT_EQ(*ConnectionIntentStore(d).load(), std::nullopt);
}

TEST(FileStores, ReopenWithTheirData) {
  testing::TempRoot t;
  DNSRuntimePolicy dns{DNSRuntimeResolutionMode::redirHost, DNSRuntimeBoolean::on, DNSRuntimeBoolean::off};
  auto bypass = BypassPolicy::empty().adding(*BypassRule::parse("10.0.0.0/8", "b1")).value();
  auto rule = *CustomRule::parse("DOMAIN,example.com,DIRECT", "r1");
  {
    // Read before anything is saved, these show the result for a missing file: no DNS policy, the
    // empty bypass policy and the standard log level.
    EXPECT_EQ(*DNSRuntimePolicyStore::applicationGroup(t.root).loadIfPresent("mode: rule\n"), std::nullopt);
    EXPECT_EQ(*BypassPolicyStore::applicationGroup(t.root).load(), BypassPolicy::empty());
    EXPECT_EQ(*DiagnosticLogLevelStore::applicationGroup(t.root).load(), DiagnosticLogLevel::standard);
    ASSERT_TRUE(DNSRuntimePolicyStore::applicationGroup(t.root).save(dns, "mode: rule\n").ok());
    ASSERT_TRUE(BypassPolicyStore::applicationGroup(t.root).save(bypass).ok());
    ASSERT_TRUE(DiagnosticLogLevelStore::applicationGroup(t.root).save(DiagnosticLogLevel::verbose).ok());
    ProxySelectionStore selections(t.root);
    // The three records overlap on purpose. p1 appears under both kinds, and p1 and p2 both use
    // the group "Proxy", so a mix-up of kinds or of profiles would show in the loads below.
    ASSERT_TRUE(selections.record(ProxySelectionStore::Kind::user, "p1", "Proxy", "node-a").ok());
    ASSERT_TRUE(selections.record(ProxySelectionStore::Kind::verified, "p1", "Auto", "node-b").ok());
    ASSERT_TRUE(selections.record(ProxySelectionStore::Kind::user, "p2", "Proxy", "node-c").ok());
    ASSERT_TRUE(CustomRuleStore(t.root).add(rule).ok());
  }
  // A second root object on the same path stands in for a restart; from here on only the files
  // link the two halves of the test.
  auto root = AppGroupRoot::open(t.root.path()).value();
  EXPECT_EQ(*DNSRuntimePolicyStore::applicationGroup(root).loadIfPresent("mode: rule\n"), dns);
  EXPECT_EQ(*BypassPolicyStore::applicationGroup(root).load(), bypass);
  EXPECT_EQ(*DiagnosticLogLevelStore::applicationGroup(root).load(), DiagnosticLogLevel::verbose);
  ProxySelectionStore selections(root);
  EXPECT_EQ(*selections.load(ProxySelectionStore::Kind::user, "p1"), (ProxySelections{{"Proxy", "node-a"}}));
  EXPECT_EQ(*selections.load(ProxySelectionStore::Kind::verified, "p1"), (ProxySelections{{"Auto", "node-b"}}));
  // Both profiles live in one file, so removing p1 rewrites p2's entry too, and p2 has to come
  // through unchanged.
  ASSERT_TRUE(selections.remove("p1").ok());
  EXPECT_EQ(*selections.load(ProxySelectionStore::Kind::user, "p1"), ProxySelections{});
  EXPECT_EQ(*selections.load(ProxySelectionStore::Kind::user, "p2"), (ProxySelections{{"Proxy", "node-c"}}));
  EXPECT_EQ(*CustomRuleStore(root).load(), std::vector<CustomRule>{rule});

  // Damaged files are reported, never taken for defaults.
  ASSERT_TRUE(root.write_file(DNSRuntimePolicyStore::kFile, to_bytes("{\"resolutionMode\":9,\"ipv6\":0,\"respectRules\":0}")).ok());
  EXPECT_EQ(DNSRuntimePolicyStore::applicationGroup(root).loadIfPresent("mode: rule\n").error().code, "corrupt");
  // Valid JSON of the wrong shape, an array where the policy is expected, has to be reported just
  // as unusable settings are.
  ASSERT_TRUE(root.write_file(BypassPolicyStore::kFile, to_bytes("[1,2]")).ok());
  EXPECT_EQ(BypassPolicyStore::applicationGroup(root).load().error().code, "corrupt");
}

TEST(DNSRuntimePolicyStore, KeepsOnePolicyPerProfileText) {
  testing::TempRoot t;
  auto store = DNSRuntimePolicyStore::applicationGroup(t.root);
  // The two policies differ in all three fields, so a load that returned the other profile's
  // entry, or mixed the two, could not pass.
  const DNSRuntimePolicy fake{DNSRuntimeResolutionMode::fakeIP, DNSRuntimeBoolean::off, DNSRuntimeBoolean::followProfile};
  const DNSRuntimePolicy normal{DNSRuntimeResolutionMode::normal, DNSRuntimeBoolean::on, DNSRuntimeBoolean::on};
  ASSERT_TRUE(store.save(fake, "proxies: [a]\n").ok());
  ASSERT_TRUE(store.save(normal, "proxies: [b]\n").ok());
  EXPECT_EQ(*store.loadIfPresent("proxies: [a]\n"), fake);
  EXPECT_EQ(*store.loadIfPresent("proxies: [b]\n"), normal);
  // Another text, even one byte off, is another profile.
  EXPECT_EQ(*store.loadIfPresent("proxies: [a] \n"), std::nullopt);
  // A second save replaces that profile's policy only; the inherited one is
  // stored as such, not taken for "nothing saved".
  ASSERT_TRUE(store.save(DNSRuntimePolicy::inherited(), "proxies: [a]\n").ok());
  EXPECT_EQ(*store.loadIfPresent("proxies: [a]\n"), DNSRuntimePolicy::inherited());
  EXPECT_EQ(*store.loadIfPresent("proxies: [b]\n"), normal);
  // The file names no profile text.
  auto bytes = t.root.read_file(DNSRuntimePolicyStore::kFile).value();
  ASSERT_TRUE(bytes.has_value());
  // The entries are keyed by the SHA-256 of the text, so no part of a profile can be read back
  // from the file.
  EXPECT_EQ(to_string(*bytes).find("proxies"), std::string::npos);
  // A damaged file is reported and not overwritten by a save.
  ASSERT_TRUE(t.root.write_file(DNSRuntimePolicyStore::kFile, to_bytes("{\"profiles\":[]}")).ok());
  // Here "profiles" exists but is an array, which the shape check refuses. save() reads the file
  // before it writes, so it returns the same error and leaves the file alone.
  EXPECT_EQ(store.loadIfPresent("proxies: [b]\n").error().code, "corrupt");
  EXPECT_EQ(store.save(fake, "proxies: [b]\n").error().code, "corrupt");
}

TEST(CustomRuleStore, EveryChangeReturnsTheWholeList) {
  testing::TempRoot t;
  CustomRuleStore store(t.root);
  auto a = *CustomRule::parse("DOMAIN,a.com,DIRECT", "a");
  auto b = *CustomRule::parse("DOMAIN-SUFFIX,b.com,REJECT", "b");
  ASSERT_TRUE(store.add(a).ok());
  auto list = store.add(b);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  // Only the target and the id differ from rule a, and it is still a duplicate: what counts is the
  // matched type and value.
  EXPECT_EQ(store.add(*CustomRule::parse("DOMAIN,a.com,Proxy", "c")).error().code, "duplicateCustomRule");
  // The refused add was not assigned to list, so this still looks at the result of adding b.
  EXPECT_EQ((*list)[0].id, "b");  // the newest rule is at the top
  // The order is b, a at this point. Moving a up gives a, b, and moving it down again restores b,
  // a.
  list = store.move("a", CustomRuleMoveDirection::up);
  EXPECT_EQ((*list)[0].id, "a");
  list = store.move("a", CustomRuleMoveDirection::down);
  EXPECT_EQ((*list)[0].id, "b");
  list = store.setEnabled("a", false);
  // After the moves a is second, hence index 1.
  EXPECT_FALSE((*list)[1].isEnabled);
  EXPECT_EQ(store.remove("zzz").error().code, "customRuleNotFound");
  list = store.remove("b");
  EXPECT_EQ(list->size(), 1u);
  // The list a change returns has to equal what a new load finds, or callers would show something
  // that was not stored.
  EXPECT_EQ(*store.load(), *list);
}

TEST(RoutingResourceStore, InstallsChecksAndSnapshotsUserResources) {
  testing::TempRoot t;
  RoutingResourceStore store(t.root);
  Bytes mmdb = to_bytes(std::string("data\xAB\xCD\xEFMaxMind.com", 17) + "metadata");
  // These bytes are not empty but lack the MaxMind marker, so install() refuses them before it
  // writes a file or a record.
  EXPECT_EQ(store.install(to_bytes("not a db"), RoutingResourceKind::countryMMDB,
                          RoutingResourceRecord::Origin::downloaded, {}).error().code,
            "invalidRoutingResource");
  auto installed = store.installUserProvided(mmdb, RoutingResourceKind::countryMMDB, date_from_unix_ms(10));
  ASSERT_TRUE(installed.ok());
  EXPECT_EQ(installed->sha256, sha256_hex(mmdb));
  // For a user-provided file a matching digest is enough to be current; the times play no part.
  EXPECT_EQ(store.status(RoutingResourceKind::countryMMDB, date_from_unix_ms(20)).state,
            RoutingResourceStatus::State::current);
  // Without a record status() returns before it compares dates, so the zero date does no harm.
  EXPECT_EQ(store.status(RoutingResourceKind::geoSite, {}).state, RoutingResourceStatus::State::notInstalled);

  // A store made on a reopened root has to find both the record and the file on disk. The GEOIP
  // rule is what calls for the country database.
  auto snapshot = RoutingResourceStore(AppGroupRoot::open(t.root.path()).value())
                      .launchResourceSnapshot("rules:\n  - GEOIP,CN,DIRECT\n", date_from_unix_ms(20));
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(*snapshot, (RoutingResourceSnapshot{{RoutingResourceKind::countryMMDB, mmdb}}));
  EXPECT_TRUE(store.launchResourceSnapshot("rules:\n  - MATCH,DIRECT\n", {})->empty());
  // What the rules need, not what the text mentions: "GEOIP," in a comment
  // or a node's name needs no database, a sub-rule of a logic rule does.
  EXPECT_TRUE(store.launchResourceSnapshot("# GEOIP,CN is off\nproxies:\n  - {name: 'GEOIP,x', type: ss}\n"
                                           "rules:\n  - MATCH,DIRECT\n",
                                           date_from_unix_ms(20))->empty());
  EXPECT_EQ(*store.launchResourceSnapshot("rules:\n  - AND,((GEOIP,CN),(NETWORK,UDP)),DIRECT\n  - MATCH,DIRECT\n",
                                          date_from_unix_ms(20)),
            *snapshot);

  // A file changed behind the store's back is invalid.
  ASSERT_TRUE(t.root.write_file("Resources/Country.mmdb", to_bytes("tampered")).ok());
  EXPECT_FALSE(store.status(RoutingResourceKind::countryMMDB, {}).isUsableForConnection());
}

TEST(TrafficStatistics, LedgerSummariesAndTheWriterPersist) {
  TrafficCalendar utc{};
  TrafficStatisticsLedger ledger;
  // One day is 86,400,000 ms, so this is one second past midnight UTC on day 20000 after 1 January
  // 1970, which is 4 October 2024.
  const auto day1 = date_from_unix_ms(86'400'000LL * 20000 + 1000);
  const auto day2 = day1 + std::chrono::days(1);
  EXPECT_EQ(TrafficStatisticsLedger::dayKey(day1, utc), "2024-10-04");
  // One second past midnight is chosen so that a small negative offset already falls on the day
  // before.
  EXPECT_EQ(TrafficStatisticsLedger::dayKey(day1, TrafficCalendar{-60}), "2024-10-03");
  ledger.add({{10, 20}, "curl", "node-a"}, TrafficStatisticsLedger::dayKey(day1, utc));
  ledger.add({{1, 2}, "curl", "node-b"}, TrafficStatisticsLedger::dayKey(day2, utc));
  // Both days lie within the week that ends on day2, so 10 + 1 and 20 + 2 give {11, 22}. The app
  // total also joins the two nodes, while the one-day summary below holds day2 alone.
  auto week = ledger.summary(7, day2, utc);
  EXPECT_EQ(week.total, (TrafficVolume{11, 22}));
  EXPECT_EQ(week.apps.at("curl"), (TrafficVolume{11, 22}));
  EXPECT_EQ(ledger.summary(1, day2, utc).total, (TrafficVolume{1, 2}));
  // Merging adds volumes instead of replacing them, so a ledger merged with itself doubles to {22,
  // 44}.
  EXPECT_EQ(ledger.merging(ledger).summary(7, day2, utc).total, (TrafficVolume{22, 44}));

  testing::TempRoot t;
  {
    TrafficStatisticsWriter writer(TrafficStatisticsStore::applicationSupport(t.root));
    bool saved = false;
    writer.save(ledger, [&](Result<void> r) { saved = r.ok(); });
    // The callback sets a local variable by reference, so the queue has to be finished before
    // saved is read and goes out of scope.
    writer.flush();
    EXPECT_TRUE(saved);
    EXPECT_FALSE(writer.hasPendingOperations());
  }
  EXPECT_EQ(*TrafficStatisticsStore::applicationSupport(t.root).loadResult(), ledger);
  {
    TrafficStatisticsWriter writer(TrafficStatisticsStore::applicationSupport(t.root));
    // The answer without waiting comes after what was queued before it.
    std::promise<TrafficStatisticsLedger> seen;
    auto answer = seen.get_future();
    writer.clear();
    // The callback reads the store itself. Since clear() was queued first, it has to find the
    // ledger saved by the earlier writer gone; get() below blocks until it has answered.
    writer.whenFlushed([&] { seen.set_value(*TrafficStatisticsStore::applicationSupport(t.root).loadResult()); });
    EXPECT_EQ(answer.get(), TrafficStatisticsLedger{});
    // The save and the clear are left in the queue with no flush. They have to run in this order:
    // a save landing after the clear would leave the ledger on disk and fail the last check.
    writer.save(ledger);
    writer.clear();
  }  // the destructor finishes the queue
  EXPECT_EQ(*TrafficStatisticsStore::applicationSupport(t.root).loadResult(), TrafficStatisticsLedger{});
}

}  // namespace
}  // namespace kit
