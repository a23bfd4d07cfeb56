/*
 * Checks the profile rewriting and the remote rule lists through the results a caller gets.
 * Rewritten profiles are read back with the engine's own parser or the inspector, so most
 * assertions there are about rules rather than YAML layout. The provider tests download from a
 * local HTTPS server and are skipped where it can't start. Persistence is shown by building
 * several engines one after another on the same temporary root, the later ones with a getter that
 * fails whenever it is asked.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "kit/core/testing.h"
#include "kit/net/testing/https_test_server.h"
#include "kit/profiles/profile_configuration_inspector.h"
#include "kit/routing/domestic_routing_optimizer.h"
#include "kit/routing/rule_provider_engine.h"
#include "skarn-lib/config/load_config.h"

namespace kit {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. Text that can't be
// parsed gives an empty list, so the caller's comparison fails as well.
std::vector<std::string> rule_lines_of(const std::string& yaml) {
  auto raw = skarn::config::parse_config_content(yaml);
  EXPECT_TRUE(raw.ok()) << (raw.ok() ? "" : raw.error().display()) << "\n" << yaml;
  std::vector<std::string> out;
  if (raw.ok() && raw->rules) out = *raw->rules;
  return out;
}

// The flag is set after parsing, since the rule line itself has no place for it. The rules made
// here share one id, so a test can't tell them apart by it.
CustomRule custom_rule(const std::string& line, bool enabled = true) {
  auto rule = CustomRule::parse(line, "id");
  EXPECT_TRUE(rule.ok()) << line;
  rule->isEnabled = enabled;
  return *rule;
}

// MATCH is the second item, so domestic rules belong at index 1. The two comments and the unknown
// key are there to show whether an edit disturbs the text around the list.
const char* const kOptimizerProfile =
    "# my profile\n"
    "proxies: []\n"
    "x-unknown: {keep: me}\n"
    "rules:\n"
    "  - DOMAIN-SUFFIX,corp.test,DIRECT  # the office\n"
    "  - MATCH,DIRECT\n";

TEST(DomesticRoutingOptimizer, CustomAndRemoteRulesFirstDomesticBeforeTheFinalRule) {
  // The second rule is switched off and must not reach the output.
  const std::vector<CustomRule> custom = {custom_rule("DOMAIN,a.test,REJECT"), custom_rule("DOMAIN,off.test,REJECT", false)};
  // One of these three lines survives: "NOT A RULE" can't be read by the engine, and the last
  // repeats an enabled custom rule.
  const std::vector<std::string> remote = {"DOMAIN-SUFFIX,ads.test,REJECT", "NOT A RULE", "DOMAIN,a.test,REJECT"};
  auto text = DomesticRoutingOptimizer::optimizedProfile(kOptimizerProfile, custom, remote, true);
  ASSERT_TRUE(text.ok()) << text.error().description;
  // Two leading lines, then the office rule, then the two domestic lines at MATCH's old index 1,
  // which shows that the index refers to the list before any insertion.
  EXPECT_EQ(rule_lines_of(*text),
            (std::vector<std::string>{"DOMAIN,a.test,REJECT", "DOMAIN-SUFFIX,ads.test,REJECT",
                                      "DOMAIN-SUFFIX,corp.test,DIRECT", "GEOSITE,cn,DIRECT", "GEOIP,CN,DIRECT",
                                      "MATCH,DIRECT"}));
  for (const char* kept : {"# my profile", "x-unknown: {keep: me}", "# the office"})
    EXPECT_NE(text->find(kept), std::string::npos) << kept << "\n" << *text;
  // The variant without domestic rules must also pass the engine's whole config loader, not just
  // its parser.
  auto config = skarn::config::load_config(skarn::config::ConfigSource::text(
      *DomesticRoutingOptimizer::optimizedProfile(kOptimizerProfile, custom, remote, false)));
  EXPECT_TRUE(config.ok()) << config.error().display();

  // Nothing to add: the text as it was, byte for byte.
  EXPECT_EQ(*DomesticRoutingOptimizer::optimizedProfile(kOptimizerProfile, {}, {}, false), kOptimizerProfile);
}

TEST(DomesticRoutingOptimizer, RuleListsOfEveryShape) {
  struct Case {
    std::string yaml;
    std::vector<std::string> rules;
  };
  // The first and last cases have MATCH at index 0, where both groups go in as one insertion, once
  // into a flow list and once into an unindented block list. The second has no list, so one is
  // appended. In the third the key is an alias: the value is replaced by a written list, and
  // without a MATCH the domestic rules end it.
  const std::vector<Case> cases = {
      {"rules: [\"MATCH,DIRECT\"]\n", {"DOMAIN,a.test,REJECT", "GEOSITE,cn,DIRECT", "GEOIP,CN,DIRECT", "MATCH,DIRECT"}},
      {"proxies: []\n", {"DOMAIN,a.test,REJECT", "GEOSITE,cn,DIRECT", "GEOIP,CN,DIRECT"}},
      {"base: &r [\"DOMAIN,b.test,DIRECT\"]\nrules: *r\n",
       {"DOMAIN,a.test,REJECT", "DOMAIN,b.test,DIRECT", "GEOSITE,cn,DIRECT", "GEOIP,CN,DIRECT"}},
      {"rules:\n- MATCH,DIRECT\n", {"DOMAIN,a.test,REJECT", "GEOSITE,cn,DIRECT", "GEOIP,CN,DIRECT", "MATCH,DIRECT"}},
  };
  for (const Case& c : cases) {
    auto text = DomesticRoutingOptimizer::optimizedProfile(c.yaml, {custom_rule("DOMAIN,a.test,REJECT")}, {}, true);
    ASSERT_TRUE(text.ok()) << c.yaml << text.error().description;
    EXPECT_EQ(rule_lines_of(*text), c.rules) << *text;
  }
  // Valid YAML, but a sequence at the top level has no keys to hold rules.
  EXPECT_EQ(DomesticRoutingOptimizer::optimizedProfile("[1]", {}, {}, true).error().code, "invalidProfile");
}

// The summary of the text the engine runs lists each rule once: the custom
// rules the optimiser wrote are flagged where they stand, as they are in
// front of a text that lacks them.
TEST(DomesticRoutingOptimizer, TheSummaryOfTheOptimisedTextCountsCustomRulesOnce) {
  // The repeated a.test rule must show up once in the summary and the disabled one not at all,
  // which leaves two custom rules.
  const std::vector<CustomRule> custom = {custom_rule("DOMAIN,a.test,REJECT"), custom_rule("DOMAIN,a.test,REJECT"),
                                          custom_rule("DOMAIN,off.test,REJECT", false),
                                          custom_rule("GEOSITE,netflix,DIRECT")};
  const std::vector<std::string> remote = {"DOMAIN-SUFFIX,ads.test,REJECT"};
  // Inspects the text before the rewrite, with the custom rules passed beside it. The summary is
  // kept for the comparison further down.
  auto stored = ProfileConfigurationInspector::inspect(kOptimizerProfile, custom);
  ASSERT_TRUE(stored.ok());
  auto text = DomesticRoutingOptimizer::optimizedProfile(kOptimizerProfile, custom, remote, false);
  ASSERT_TRUE(text.ok());
  auto running = ProfileConfigurationInspector::inspect(*text, custom);
  ASSERT_TRUE(running.ok());

  struct Row {
    std::string kind, payload;
    bool isCustom;
    // Comparing two vectors of Row with EXPECT_EQ needs this operator.
    bool operator==(const Row&) const = default;
  };
  auto rows = [](const ProfileConfigurationSummary& s) {
    std::vector<Row> out;
    // A MATCH rule has no payload, so it becomes an empty string, as in the last expected row.
    for (const auto& r : s.rules) out.push_back({r.kind, r.payload.value_or(""), r.isCustom});
    return out;
  };
  EXPECT_EQ(rows(*running), (std::vector<Row>{{"DOMAIN", "a.test", true},
                                              {"GEOSITE", "netflix", true},
                                              {"DOMAIN-SUFFIX", "ads.test", false},
                                              {"DOMAIN-SUFFIX", "corp.test", false},
                                              {"MATCH", "", false}}));
  // Two custom rules, one remote line and the profile's own two make 5. Numbering starts at 1, so
  // the last rule's number equals the count.
  EXPECT_EQ(running->ruleCount, 5);
  EXPECT_EQ(running->rules.back().number, 5);
  // Without the remote line the two summaries agree entry for entry.
  EXPECT_EQ(*ProfileConfigurationInspector::inspect(
                *DomesticRoutingOptimizer::optimizedProfile(kOptimizerProfile, custom, {}, false), custom),
            *stored);

  // Domestic routing adds its two rules, and the databases they read.
  auto domestic = ProfileConfigurationInspector::inspect(
      *DomesticRoutingOptimizer::optimizedProfile(kOptimizerProfile, custom, remote, true), custom);
  ASSERT_TRUE(domestic.ok());
  // The 5 rules from before plus GEOSITE,cn and GEOIP,CN.
  EXPECT_EQ(domestic->ruleCount, 7);
  // Still 2: the domestic lines must not be flagged as the user's own, although they are added by
  // the same rewrite.
  EXPECT_EQ(std::count_if(domestic->rules.begin(), domestic->rules.end(), [](auto& r) { return r.isCustom; }), 2);
  EXPECT_EQ(domestic->requiredRoutingResources,
            (std::vector<RoutingResourceKind>{RoutingResourceKind::countryMMDB, RoutingResourceKind::geoSite}));
}

TEST(DomesticRoutingOptimizer, TheSwitchIsKeptInTheDefaults) {
  InMemoryDefaults defaults;
  EXPECT_FALSE(DomesticRoutingOptimizer::isEnabled(defaults));
  ASSERT_TRUE(DomesticRoutingOptimizer::setEnabled(defaults, true).ok());
  EXPECT_TRUE(DomesticRoutingOptimizer::isEnabled(defaults));
  // A value of another type reads as off.
  ASSERT_TRUE(defaults.set(DomesticRoutingOptimizer::kEnabledKey, DefaultsValue(std::string("yes"))).ok());
  EXPECT_FALSE(DomesticRoutingOptimizer::isEnabled(defaults));
}

TEST(RemoteRules, EachBehaviourBecomesRuleLines) {
  RemoteRuleSource domains{"d", "https://x", RemoteRuleSource::Behavior::domain, "REJECT"};
  // Covers both suffix spellings, an exact name, and items with single, double and no quotes.
  auto d = parse_remote_rules("payload:\n  - '+.ads.test'\n  - \".track.test\"\n  - exact.test\n  # c\n  - 'bad name'\n",
                              domains);
  EXPECT_EQ(d.lines, (std::vector<std::string>{"DOMAIN-SUFFIX,ads.test,REJECT", "DOMAIN-SUFFIX,track.test,REJECT",
                                               "DOMAIN,exact.test,REJECT"}));
  // Only 'bad name' counts. The "payload:" header and the "# c" comment are skipped before any
  // rule is built, so they aren't counted as dropped.
  EXPECT_EQ(d.droppedCount, 1);
  RemoteRuleSource nets{"n", "https://x", RemoteRuleSource::Behavior::ipcidr, "DIRECT"};
  // Plain lines without a leading dash are accepted too. The colon in 2001:db8::/32 selects
  // IP-CIDR6, and not-a-net fails the checks.
  auto n = parse_remote_rules("10.0.0.0/8\n2001:db8::/32\nnot-a-net\n", nets);
  EXPECT_EQ(n.lines, (std::vector<std::string>{"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
                                               "IP-CIDR6,2001:db8::/32,DIRECT,no-resolve"}));
  RemoteRuleSource classical{"c", "https://x", RemoteRuleSource::Behavior::classical, "Proxy"};
  // These entries bring their own rule type and lack just the target. It must land before
  // no-resolve, and directly after MATCH, which has no payload.
  auto c = parse_remote_rules("DOMAIN-KEYWORD,video\nIP-CIDR,192.0.2.0/24,no-resolve\nMATCH\n", classical);
  EXPECT_EQ(c.lines, (std::vector<std::string>{"DOMAIN-KEYWORD,video,Proxy", "IP-CIDR,192.0.2.0/24,Proxy,no-resolve",
                                               "MATCH,Proxy"}));
}

TEST(RuleProviderEngine, FetchesOverHttpsAndHonoursTheLimits) {
  testing::HttpsTestServer server;
  if (!server.start()) GTEST_SKIP() << "nginx or openssl is not installed (scripts/install-deps.sh --with-test-peers)";
  server.write("ads.txt", "+.a.test\n+.b.test\n+.c.test\n");
  server.write("nets.txt", "10.0.0.0/8\n172.16.0.0/12\n");
  RuleProviderEngine engine(std::make_shared<CurlHttpsGetter>(server.caFile()));
  // The order here is the order of the output lines. "plain" uses http on the server's port and
  // "gone" names a file that was never written, so both refreshes must fail.
  engine.setSources({{"ads", server.url("ads.txt"), RemoteRuleSource::Behavior::domain, "REJECT"},
                     {"nets", server.url("nets.txt"), RemoteRuleSource::Behavior::ipcidr, "DIRECT"},
                     {"plain", "http://127.0.0.1:" + std::to_string(server.port()) + "/ads.txt",
                      RemoteRuleSource::Behavior::domain, "REJECT"},
                     {"gone", server.url("missing.txt"), RemoteRuleSource::Behavior::domain, "REJECT"}});
  // The fixed time lets lastRefreshedAt be compared exactly below.
  EXPECT_EQ(*engine.refresh("ads", date_from_unix_ms(7)), 3);
  EXPECT_EQ(*engine.refresh("nets"), 2);
  // refresh has no scheme check of its own: this error comes from the getter and is passed on
  // unchanged.
  EXPECT_EQ(engine.refresh("plain").error().code, "insecureURL");
  // The server does answer here, but with a status outside 200 to 299.
  EXPECT_EQ(engine.refresh("gone").error().code, "ruleProviderFailed");
  EXPECT_EQ(engine.refresh("nobody").error().code, "ruleProviderNotFound");
  EXPECT_EQ(engine.lastRefreshedAt("ads"), date_from_unix_ms(7));
  // At most 2 lines per source and 3 in total: ads gives 2 of its 3, which leaves room for 1 of
  // the 2 from nets.
  EXPECT_EQ(engine.remoteRuleLines(2, 3),
            (std::vector<std::string>{"DOMAIN-SUFFIX,a.test,REJECT", "DOMAIN-SUFFIX,b.test,REJECT",
                                      "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"}));
  // With limits far above the sizes, 3 + 2 lines come back; the sources that failed add nothing.
  EXPECT_EQ(engine.remoteRuleLines(2500, 8000).size(), 5u);
  // Leaving ads out of the new sources drops its list, while nets is unchanged and keeps its 2
  // lines without another refresh.
  engine.setSources({{"nets", server.url("nets.txt"), RemoteRuleSource::Behavior::ipcidr, "DIRECT"}});
  EXPECT_EQ(engine.remoteRuleLines(2500, 8000).size(), 2u);
}

// A getter that must not be asked: the lists come from the disk.
struct OfflineGetter final : HttpsGetter {
  Result<HttpsResponse> get(const HttpsRequest&) override { return make_error("offline", "No network."); }
};

TEST(RuleProviderEngine, ListsOutliveTheProcessForTheSourceTheyWereFetchedFor) {
  testing::HttpsTestServer server;
  if (!server.start()) GTEST_SKIP() << "nginx or openssl is not installed (scripts/install-deps.sh --with-test-peers)";
  server.write("ads.txt", "+.a.test\n+.b.test\n");
  server.write("nets.txt", "10.0.0.0/8\n");
  kit::testing::TempRoot t;
  const RemoteRuleSource ads{"ads", server.url("ads.txt"), RemoteRuleSource::Behavior::domain, "REJECT"};
  // The id looks like a path leading out of the directory, to show that ids don't decide where
  // files are written.
  const RemoteRuleSource nets{"../nets", server.url("nets.txt"), RemoteRuleSource::Behavior::ipcidr, "DIRECT"};
  {
    // Lives only in this block, so what the next engine knows must have come from the files.
    RuleProviderEngine engine(std::make_shared<CurlHttpsGetter>(server.caFile()), t.root);
    ASSERT_TRUE(engine.setSources({ads, nets}).ok());
    ASSERT_TRUE(engine.refresh("ads", date_from_unix_ms(7)).ok());
    ASSERT_TRUE(engine.refresh("../nets", date_from_unix_ms(8)).ok());
  }
  const std::vector<std::string> all = {"DOMAIN-SUFFIX,a.test,REJECT", "DOMAIN-SUFFIX,b.test,REJECT",
                                        "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"};
  RuleProviderEngine restarted(std::make_shared<OfflineGetter>(), t.root);
  EXPECT_EQ(restarted.sources(), (std::vector<RemoteRuleSource>{ads, nets}));
  EXPECT_EQ(restarted.remoteRuleLines(2500, 8000), all);
  EXPECT_EQ(restarted.lastRefreshedAt("../nets"), date_from_unix_ms(8));
  // Every file stays inside the root, whatever the id says.
  EXPECT_EQ(t.root.list(RuleProviderEngine::kDirectory)->size(), 3u);

  // Turning a list off keeps it; a new target needs a new download, also
  // after the next start.
  RemoteRuleSource off = ads;
  off.isEnabled = false;
  RemoteRuleSource retargeted = nets;
  retargeted.target = "Proxy";
  // The result is empty for two reasons: the ads list is kept but switched off, while the nets
  // list is discarded because its lines carry the old target.
  ASSERT_TRUE(restarted.setSources({off, retargeted}).ok());
  EXPECT_TRUE(restarted.remoteRuleLines(2500, 8000).empty());
  // Starts from what setSources wrote, so the disabled flag and the removed nets list must both
  // have reached the disk.
  RuleProviderEngine third(std::make_shared<OfflineGetter>(), t.root);
  EXPECT_TRUE(third.remoteRuleLines(2500, 8000).empty());
  ASSERT_TRUE(third.setSources({ads, retargeted}).ok());
  // The two ads lines return as soon as the source is enabled again, with a getter that could not
  // have fetched them.
  EXPECT_EQ(third.remoteRuleLines(2500, 8000), (std::vector<std::string>(all.begin(), all.begin() + 2)));
  EXPECT_FALSE(third.lastRefreshedAt("../nets"));
}

}  // namespace
}  // namespace kit
