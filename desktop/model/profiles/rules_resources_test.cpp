/*
 * Exercises the custom rules, the profile tooling and the routing resources through a model whose
 * provider and clock belong to the test fixture. Two fixtures extend LibraryFixture: one puts a
 * real rule store under an active profile, the other a real resource store fed by a local HTTPS
 * server. Operations are coroutines, so a test either runs one to its end or detaches it and
 * advances virtual time. Results are read from the published messages, the stored lists, the log
 * and the bytes the provider received. Tests that need the server skip when it cannot start, and
 * some hand the generated text to the engine's own command-line check.
 */
#include <gtest/gtest.h>

#include "desktop/model/profiles/custom_rules.h"
#include "desktop/model/profiles/profile_messages.h"
#include "desktop/model/profiles/profile_test_fixture.h"
#include "desktop/model/profiles/routing_resources.h"
#include <cstdlib>
#include <fstream>

#include "desktop/model/tunnel/kit_runtime_resources.h"
#include "kit/codecs/provider_message_codec.h"
#include "kit/codecs/reload_payload.h"
#include "kit/profiles/profile_configuration_inspector.h"
#include "kit/routing/domestic_routing_optimizer.h"
#include "kit/net/testing/https_test_server.h"
#include "kit/rules/application_rule.h"

namespace app {
namespace {

using testing::LibraryFixture;
using namespace std::chrono_literals;

// A library with one active profile and the custom rules over a real store.
struct Rules : LibraryFixture {
  std::unique_ptr<CustomRules> custom;
  // Counts the provider messages answered by answerReloads(), refused ones included.
  int reloads = 0;
  // Read for each answer, so a test can switch from accepting to refusing halfway through.
  bool accept = true;
  // `tooling`: the profile tooling the model and library run (the fake
  // without it).
  explicit Rules(std::shared_ptr<ProfileTextCompiler> tooling = nullptr) {
    realCompiler = std::move(tooling);
    importFile("Work.yaml", testing::kProfileA);
    custom = std::make_unique<CustomRules>(*model, lib(), [root = group.root] {
      return kit::Result<kit::CustomRuleStore>(kit::CustomRuleStore(root));
    });
  }
  // Installs a responder that counts and answers every message without decoding it. It suits tests
  // in which reloads are the messages expected; a test that needs the contents sets its own
  // responder.
  void answerReloads() {
    provider().responder = [this](const kit::Bytes&) -> std::optional<kit::Bytes> {
      ++reloads;
      using Resp = kit::ProxySelectionProviderResponse;
      return *kit::ProxySelectionProviderMessageCodec::encode(
          accept ? Resp{Resp::ProfileReloaded{}} : Resp::failure(kit::ProxySelectionProviderFailure::rejected));
    };
  }
  // Runs a task to its end and returns its result; a task that never finishes counts as false. The
  // wrapper lambda captures nothing and takes the task and the result slot as parameters, so they
  // stay valid in the coroutine frame across suspensions.
  bool apply(Task<bool> task) {
    std::optional<bool> out;
    run([](Task<bool> t, std::optional<bool>& out) -> Task<void> { out = co_await t; }(std::move(task), out));
    return out.value_or(false);
  }
  // The line must be a valid rule, since the parse result is dereferenced unchecked. Each call
  // gives the rule a new id, so two rules from the same line are still distinct.
  kit::CustomRule rule(const std::string& line) { return *kit::CustomRule::parse(line, kit::make_uuid()); }
};

TEST(CustomRuleOperations, PublishTheirMessagesAndReloadOnlyWhileConnected) {
  Rules f;
  f.answerReloads();
  const int optimizedBefore = f.compiler->optimizerCalls;
  ASSERT_TRUE(f.apply(f.custom->addCustomRule(f.rule("DOMAIN-SUFFIX,a.com,DIRECT"))));
  EXPECT_EQ(f.custom->message(), "Custom rule added and active at top priority");
  EXPECT_FALSE(f.custom->messageIsError());
  EXPECT_EQ(f.reloads, 0);  // disconnected: the change waits for the next start
  // The profile text is prepared again even while disconnected, although nothing is sent to the
  // provider.
  EXPECT_GT(f.compiler->optimizerCalls, optimizedBefore);
  EXPECT_FALSE(f.custom->isUpdating());

  f.connect();
  ASSERT_TRUE(f.apply(f.custom->addCustomRule(f.rule("DOMAIN,b.com,REJECT"))));
  EXPECT_EQ(f.reloads, 1);
  EXPECT_EQ(f.custom->rules().front().value, "b.com");  // the newest at the top
  EXPECT_TRUE(f.log.contains("stage=customRules liveReload succeeded"));
  const auto id = f.custom->rules().front().id;
  ASSERT_TRUE(f.apply(f.custom->toggleCustomRule(id)));
  // A toggle succeeds without a text of its own and removes the one left by the addition before
  // it.
  EXPECT_EQ(f.custom->message(), std::nullopt);
  EXPECT_FALSE(f.custom->rules().front().isEnabled);
  // A refused reload leaves the stored change and its success text.
  f.accept = false;
  ASSERT_TRUE(f.apply(f.custom->deleteCustomRule(id)));
  EXPECT_EQ(f.custom->message(), "Custom rule deleted");
  EXPECT_FALSE(f.custom->messageIsError());
  EXPECT_TRUE(f.log.contains("stage=customRules liveReload failed error=providerRejected"));
  // The addition, the toggle and the refused deletion make three: the refused one was sent too.
  EXPECT_EQ(f.reloads, 3);

  // A store failure keeps the list and shows its text.
  EXPECT_FALSE(f.apply(f.custom->deleteCustomRule("missing")));
  EXPECT_EQ(f.custom->message(), "The rule missing no longer exists.");
  EXPECT_TRUE(f.custom->messageIsError());
  // The rule for a.com is left: b.com was deleted although its reload was refused, and the failed
  // deletion took nothing away.
  EXPECT_EQ(f.custom->rules().size(), 1u);
}

TEST(CustomRuleOperations, ImportLimitApplicationRulesAndMoves) {
  Rules f;
  std::vector<kit::CustomRule> batch = {f.rule("DOMAIN,x.com,DIRECT"), f.rule("DOMAIN,y.com,DIRECT"),
                                        f.rule("DOMAIN,z.com,DIRECT")};
  ASSERT_TRUE(f.apply(f.custom->importCustomRules(batch)));
  EXPECT_EQ(english_text(f.custom->message().value_or("")), "Imported 3 custom rules at top priority");
  std::vector<kit::CustomRule> many;
  // 510 rules alone would fit under the limit of 512. With the three already stored the total is
  // 513, so this shows that the limit covers the sum and that the batch is refused as a whole.
  for (int i = 0; i < 510; ++i) many.push_back(f.rule("DOMAIN,n" + std::to_string(i) + ".com,DIRECT"));
  EXPECT_FALSE(f.apply(f.custom->importCustomRules(many)));
  EXPECT_EQ(f.custom->message(),
            "These rules would bring the total to 513, above the limit of 512. Nothing was imported; remove some "
            "rules or paste fewer.");
  EXPECT_EQ(f.custom->rules().size(), 3u);

  // An app's rule is found by path when both sides have one.
  ASSERT_TRUE(f.apply(f.custom->setApplicationRule("org.example.editor", "/usr/bin/editor", "Editor",
                                                   kit::CustomRuleTarget::direct())));
  EXPECT_EQ(f.custom->message(), "Custom rule added and active at top priority");
  const auto appRule = f.custom->rules().front();
  // Without a path the identifier alone finds the rule. With a path on both sides the paths must
  // agree, so the same identifier with /opt/editor finds nothing, and neither does a lookup
  // without both.
  EXPECT_TRUE(f.custom->applicationRule("org.example.editor", std::nullopt));
  EXPECT_FALSE(f.custom->applicationRule("org.example.editor", "/opt/editor"));
  EXPECT_FALSE(f.custom->applicationRule(std::nullopt, std::nullopt));
  ASSERT_TRUE(f.apply(f.custom->setApplicationRule("org.example.editor", "/usr/bin/editor", "Editor",
                                                   kit::CustomRuleTarget::reject())));
  EXPECT_EQ(f.custom->message(), "Custom rule updated");
  // Setting a rule for the same app again changes its target in place: the id stays and no second
  // rule appears.
  EXPECT_EQ(f.custom->rules().front().id, appRule.id);
  EXPECT_FALSE(f.apply(f.custom->setApplicationRule(std::nullopt, std::nullopt, "Nothing",
                                                    kit::CustomRuleTarget::direct())));
  EXPECT_EQ(f.custom->message(), "This app cannot be used in a rule.");

  // Moving up past the application rule skips it.
  const auto firstCustom = f.custom->rules()[1].id;
  // The list is now the application rule followed by the three imported ones, so indexes 1 and 2
  // are the first two of the import.
  const auto secondCustom = f.custom->rules()[2].id;
  // The rule at index 2 changes places with the one at index 1, and the application rule stays at
  // index 0.
  ASSERT_TRUE(f.apply(f.custom->moveCustomRule(secondCustom, kit::CustomRuleMoveDirection::up)));
  EXPECT_EQ(f.custom->rules()[0].id, appRule.id);
  EXPECT_EQ(f.custom->rules()[1].id, secondCustom);
  EXPECT_EQ(f.custom->rules()[2].id, firstCustom);

  // A rule from a connection replaces the one for the same value.
  ASSERT_TRUE(f.apply(f.custom->addCustomRule(kit::CustomRuleKind::domain, "x.com", true,
                                              kit::CustomRuleTarget::reject())));
  EXPECT_EQ(f.custom->message(), "Custom rule updated");
  // Three imported rules and one application rule make four; the rule for x.com was replaced, not
  // added.
  EXPECT_EQ(f.custom->rules().size(), 4u);
}

// What `skarn check -f` says of a profile text: empty when the engine
// takes it, else its complaint.
std::string engine_check(const kit::testing::TempDir& dir, const std::string& text) {
  const auto file = dir.path() / "running.yaml";
  // The temporary stream closes at the end of this statement, so the whole text is on disk before
  // the engine opens the file.
  std::ofstream(file, std::ios::binary) << text;
  const auto out = dir.path() / "check.txt";
  // Standard error is redirected after standard output, so both end up in the same file and the
  // complaint is kept whichever stream carries it.
  const std::string command = std::string(SKARN_CLI) + " check -f '" + file.string() + "' > '" + out.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(out);
  std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The number is what std::system returned, which on Linux is a wait status and not the plain
  // exit code: an exit code of 1 appears as 256.
  return status == 0 ? std::string() : "status " + std::to_string(status) + ": " + said;
}

// The rule lines of a profile text, as the engine's reader lists them.
std::vector<std::string> rule_lines(const std::string& text) {
  std::vector<std::string> out;
  auto summary = kit::ProfileConfigurationInspector::inspect(text, {});
  // A text that cannot be read becomes a single line with the reason, so a failed comparison
  // prints it instead of an empty list.
  if (!summary.ok()) return {"not a profile: " + summary.error().description};
  // A rule without a payload keeps its empty field, so the final catch-all reads "MATCH,,node-a".
  for (const auto& r : summary->rules) out.push_back(r.kind + "," + r.payload.value_or("") + "," + r.target);
  return out;
}

// The application's own tooling between the model and the engine: the
// custom rules and the remote rule lists are in the text the provider
// starts with and in every reload, domestic routing when switched on, and
// the engine takes what is written.
TEST(ProfileTooling, CustomAndRemoteRulesReachTheEngineAtConnectAndAtReload) {
  kit::testing::HttpsTestServer server;
  if (!server.start()) GTEST_SKIP() << "nginx or openssl is not installed (scripts/install-deps.sh --with-test-peers)";
  // The "+." entry of a domain list covers the domain and its subdomains, and so arrives in the
  // profile as DOMAIN-SUFFIX,ads.test with the source's REJECT target.
  server.write("ads.txt", "payload:\n  - '+.ads.test'\n");
  auto lists = std::make_shared<kit::RuleProviderEngine>(std::make_shared<kit::CurlHttpsGetter>(server.caFile()));
  ASSERT_TRUE(lists->setSources({{"ads", server.url("ads.txt"), kit::RemoteRuleSource::Behavior::domain, "REJECT"}}).ok());
  // The list is fetched before the fixture exists, so its rules are already at hand when the
  // profile text is first compiled.
  ASSERT_TRUE(lists->refresh("ads").ok());

  Rules f(std::make_shared<KitProfileTextCompiler>(lists));
  ASSERT_TRUE(f.apply(f.custom->addCustomRule(f.rule("DOMAIN-SUFFIX,a.test,DIRECT"))));
  // Connecting is detached and then given one second of virtual time, where the test looks at the
  // state.
  std::move(f.model->setEnabled(true)).detach();
  f.scheduler.advance(1s);
  ASSERT_EQ(f.model->state(), TunnelState::of(TunnelState::Kind::connected));
  auto started = kit::ProviderLaunchSnapshotCodec::decode(f.provider().lastStartOptions);
  ASSERT_TRUE(started.ok());
  // The order is the precedence, as the first match wins: the user's rule, then the remote list,
  // then the profile's own catch-all.
  EXPECT_EQ(rule_lines(started->profileText),
            (std::vector<std::string>{"DOMAIN-SUFFIX,a.test,DIRECT", "DOMAIN-SUFFIX,ads.test,REJECT", "MATCH,,node-a"}));
  EXPECT_EQ(engine_check(f.dir, started->profileText), "");

  std::vector<std::string> reloaded;
  // This responder decodes each request and keeps the profile text of reloads. Other requests get
  // the same answer but are not recorded.
  f.provider().responder = [&](const kit::Bytes& bytes) -> std::optional<kit::Bytes> {
    auto request = kit::ProxySelectionProviderMessageCodec::decodeRequest(bytes);
    if (auto* reload = std::get_if<kit::ProxySelectionProviderRequest::ReloadProfile>(&request->kind))
      reloaded.push_back(kit::ReloadProfilePayloadCodec::decode(reload->payload)->profileText);
    return *kit::ProxySelectionProviderMessageCodec::encode(
        kit::ProxySelectionProviderResponse{kit::ProxySelectionProviderResponse::ProfileReloaded{}});
  };
  f.model->setDomesticOptimizationEnabled(true);
  ASSERT_TRUE(f.apply(f.custom->addCustomRule(f.rule("DOMAIN,b.test,REJECT"))));
  // One reload carries both changes: the switch to domestic routing sent none of its own, and the
  // added rule brought it along.
  ASSERT_EQ(reloaded.size(), 1u);
  // The newest custom rule comes first and the remote list follows the custom ones. The domestic
  // rules stand after both, so they do not override a user's choice, and before MATCH, after which
  // nothing would be reached.
  EXPECT_EQ(rule_lines(reloaded[0]),
            (std::vector<std::string>{"DOMAIN,b.test,REJECT", "DOMAIN-SUFFIX,a.test,DIRECT",
                                      "DOMAIN-SUFFIX,ads.test,REJECT", "GEOSITE,cn,DIRECT", "GEOIP,CN,DIRECT",
                                      "MATCH,,node-a"}));
  EXPECT_EQ(engine_check(f.dir, reloaded[0]), "");
  // The switch is kept for the next start of the app.
  EXPECT_TRUE(kit::DomesticRoutingOptimizer::isEnabled(f.defaults));
}

// A native profile whose dialer names no node of its own is refused before
// anything starts, with the node compiler's text; one whose dialer is its
// own node connects.
TEST(ProfileTooling, ANativeProfilesDialersAreCheckedAtConnect) {
  Rules f(std::make_shared<KitProfileTextCompiler>());
  auto profile = *f.model->activeProfile();
  // Tokyo names Osaka as its dialer while the profile holds no node called Osaka.
  profile.nativeNodes = "socks5://proxy.test:1080?dialer-proxy=Osaka#Tokyo\n";
  f.model->setActiveProfile(profile);
  f.run(f.model->setEnabled(true));
  EXPECT_EQ(f.model->state(), TunnelState::failed("Tokyo dials through Osaka, which is not another node of this "
                                                  "profile. Edit the profile and choose a dialer from its own nodes."));
  // The provider was never started, so the refusal comes from the check before the start and not
  // from the engine.
  EXPECT_EQ(f.provider().starts, 0);

  // Appending the missing node is the only change, so the dialer now resolves within the profile
  // and the same connect succeeds.
  profile.nativeNodes = *profile.nativeNodes + "socks5://hop.test:1080#Osaka\n";
  f.model->setActiveProfile(profile);
  std::move(f.model->setEnabled(true)).detach();
  f.scheduler.advance(1s);
  EXPECT_EQ(f.model->state(), TunnelState::of(TunnelState::Kind::connected));
}

// The resources a profile that needs the country database uses.
struct Resources : LibraryFixture {
  kit::testing::HttpsTestServer server;
  bool started = false;
  std::unique_ptr<RoutingResources> routing;
  Resources() {
    started = server.start();
    // The required kinds are fixed here rather than worked out from the imported text, so the
    // model reports the country database as needed.
    resources->summary.requiredRoutingResources = {kit::RoutingResourceKind::countryMMDB};
    importFile("Work.yaml", testing::kProfileA);
    RoutingResources::Inputs inputs{*model, [root = group.root] {
                                      return kit::Result<kit::RoutingResourceStore>(kit::RoutingResourceStore(root));
                                    }};
    inputs.getter = std::make_shared<kit::CurlHttpsGetter>(server.caFile());
    // Every kind is given the same address, that of Country.mmdb. A GeoSite request therefore
    // receives a file that is not a GeoSite file, which the rebuilding test relies on.
    inputs.sources = [this](kit::RoutingResourceKind kind, kit::Date) {
      return kit::Result<kit::RoutingResourceRemoteDescriptor>(
          kit::RoutingResourceRemoteDescriptor{kind, server.url("Country.mmdb")});
    };
    // The work runs on the test's own thread, so driving the scheduler is enough to finish an
    // operation and no real thread has to be waited for.
    inputs.runsInline = true;
    routing = std::make_unique<RoutingResources>(std::move(inputs));
  }
  std::string message() const { return english_text(model->routingResourceMessage().value_or("")); }
};

// A few bytes that the store's verification accepts for the country database. Appending to them
// gives a file that still passes but differs in content.
const std::string kCountryDatabase = std::string("data\xAB\xCD\xEFMaxMind.com", 17) + "metadata";

TEST(RoutingResourceOperations, StatusesImportsAndTheirErrorTexts) {
  Resources f;
  using State = kit::RoutingResourceStatus::State;
  f.routing->refreshRoutingResourceStatuses();
  // The statuses are published by a detached coroutine, so the scheduler is run before they are
  // read.
  f.scheduler.run_until_idle();
  ASSERT_EQ(f.routing->statuses().size(), 1u);
  EXPECT_EQ(f.routing->statuses().at(kit::RoutingResourceKind::countryMMDB).state, State::notInstalled);

  f.run(f.routing->importRoutingResource(kit::RoutingResourceKind::countryMMDB, f.write("bad.mmdb", "not a db")));
  EXPECT_EQ(f.message(), "Country.mmdb failed validation. Replace it in Profiles before connecting.");
  EXPECT_TRUE(f.model->routingResourceMessageIsError());
  auto big = f.write("big.mmdb", "");
  // Grows the empty file to 67,108,865 bytes, one above the limit, without the test having to
  // write them. The size alone leads to the refusal, ahead of any look at the contents.
  std::filesystem::resize_file(big, RoutingResources::kMaximumImportBytes + 1);
  f.run(f.routing->importRoutingResource(kit::RoutingResourceKind::countryMMDB, big));
  EXPECT_EQ(f.message(), "Country.mmdb has an invalid size. Replace it in Profiles before connecting.");
  // The limit itself goes on to verification.
  std::filesystem::resize_file(big, RoutingResources::kMaximumImportBytes);
  // Exactly 67,108,864 bytes pass the size check, which refuses only larger files. The text
  // changes from "invalid size" to "failed validation", which shows that the contents were looked
  // at.
  f.run(f.routing->importRoutingResource(kit::RoutingResourceKind::countryMMDB, big));
  EXPECT_EQ(f.message(), "Country.mmdb failed validation. Replace it in Profiles before connecting.");

  f.run(f.routing->importRoutingResource(kit::RoutingResourceKind::countryMMDB,
                                         f.write("good.mmdb", kCountryDatabase)));
  EXPECT_EQ(f.message(), "Country.mmdb was imported and verified.");
  EXPECT_FALSE(f.model->routingResourceMessageIsError());
  EXPECT_FALSE(f.model->isUpdatingRoutingResources());
  // No explicit refresh is needed: the end of an import rereads the statuses.
  EXPECT_EQ(f.routing->statuses().at(kit::RoutingResourceKind::countryMMDB).state, State::current);

  // Imports wait for the tunnel to be down.
  f.connect();
  // The line is cleared first, so an empty message afterwards shows that the import returned
  // before writing even its progress text.
  f.model->setRoutingResourceMessage(std::nullopt, false);
  f.run(f.routing->importRoutingResource(kit::RoutingResourceKind::countryMMDB, f.write("x.mmdb", kCountryDatabase)));
  EXPECT_EQ(f.message(), "");
}

TEST(RoutingResourceOperations, DownloadsFromTheirSourceOverHTTPS) {
  Resources f;
  if (!f.started) GTEST_SKIP() << "nginx or openssl is not installed (scripts/install-deps.sh --with-test-peers)";
  // The server has no Country.mmdb yet. The transfer error is not a resource error with its own
  // text, so the general sentence appears.
  f.run(f.routing->downloadRoutingResources());
  EXPECT_EQ(f.message(), "Routing resources could not be prepared securely. Review them in Profiles before connecting.");
  EXPECT_TRUE(f.model->routingResourceMessageIsError());

  f.server.write("Country.mmdb", kCountryDatabase);
  f.run(f.routing->downloadRoutingResources());
  EXPECT_EQ(f.message(), "Routing resources were downloaded and verified.");
  EXPECT_FALSE(f.model->isUpdatingRoutingResources());
  // The server's file is unchanged, so the refresh succeeds without a change and the text says so.
  f.run(f.routing->downloadRoutingResources());
  EXPECT_EQ(f.message(), "Routing resources are already up to date.");

  // While connected a download is offered and applies on the next start.
  f.connect();
  EXPECT_TRUE(f.routing->canUpdateRoutingResources());
  // One more byte makes the content differ, so this download counts as changed and reaches the
  // text for a running connection.
  f.server.write("Country.mmdb", kCountryDatabase + "2");
  f.run(f.routing->downloadRoutingResources());
  EXPECT_EQ(f.message(), "Routing resources were downloaded and verified. They apply on the next connection.");
  EXPECT_FALSE(f.routing->isRefreshing());
}

// Rebuilding the routing rules prepares what the engine will run: with
// domestic routing on, the databases its rules read are needed too (the
// GeoSite source here serves no GeoSite file, so that one fails).
TEST(RoutingResourceOperations, RebuildingPreparesWhatDomesticRoutingNeeds) {
  Resources f;
  if (!f.started) GTEST_SKIP() << "nginx or openssl is not installed (scripts/install-deps.sh --with-test-peers)";
  f.server.write("Country.mmdb", kCountryDatabase);
  f.run(f.routing->rebuildRoutingRules());
  EXPECT_EQ(f.message(), "Routing rules are ready.");
  EXPECT_FALSE(f.model->routingResourceMessageIsError());

  // Domestic routing adds rules that read the GeoSite file and the country database, so the same
  // profile now needs more than before.
  f.model->setDomesticOptimizationEnabled(true);
  f.run(f.routing->rebuildRoutingRules());
  // Only the absence of success is checked, as the exact failure text is not what this test is
  // about.
  EXPECT_NE(f.message(), "Routing rules are ready.");
  EXPECT_TRUE(f.model->routingResourceMessageIsError());
  EXPECT_FALSE(f.model->isUpdatingRoutingResources());
}

TEST(RoutingResourceOperations, AutomaticUpdatesWhileConnectedBackOffAfterAFailure) {
  Resources f;
  if (!f.started) GTEST_SKIP() << "nginx or openssl is not installed (scripts/install-deps.sh --with-test-peers)";
  // Nothing is stored under the setting's key yet, so this is the default.
  EXPECT_TRUE(f.routing->isAutomaticUpdateEnabled());
  f.server.write("Country.mmdb", kCountryDatabase);
  // The automatic refresh works on resources that have a record, so one is installed first. The
  // connection comes next, since nothing is refreshed automatically while disconnected.
  f.run(f.routing->downloadRoutingResources());
  f.connect();
  // Telemetry polling's timers would carry run_until_idle() through a day
  // of virtual time.
  f.model->stopTelemetryPolling();
  // Does by hand what a round of the schedule does, which this test does not start. The scheduler
  // runs between the two calls so that the due check sees the new statuses, and again afterwards
  // so that the refresh can finish.
  const auto check = [&] {
    f.routing->refreshRoutingResourceStatuses();
    f.scheduler.run_until_idle();
    f.routing->refreshRoutingResourcesIfDue();
    f.scheduler.run_until_idle();
  };
  check();  // just downloaded: nothing is due
  EXPECT_FALSE(f.log.contains("stage=routingResourceRefresh"));

  // Eight days are enough for the policy to call the record due. The server's file is the same, so
  // this logs a check rather than a new copy.
  f.scheduler.advance(std::chrono::hours(24 * 8));
  check();
  EXPECT_TRUE(f.log.contains("stage=routingResourceRefresh checked"));

  // A failing source defers the next attempt by the policy's delay.
  std::filesystem::remove(f.server.www() / "Country.mmdb");
  // The successful check eight days earlier renewed the record, so the same span is needed again
  // before the failing source is asked.
  f.scheduler.advance(std::chrono::hours(24 * 8));
  check();
  EXPECT_TRUE(f.log.contains("stage=routingResourceRefresh deferred failures=1 retryAfter=900"));
  EXPECT_EQ(f.routing->automaticRefreshFailures(), 1);
  ASSERT_TRUE(f.routing->nextAutomaticRefreshAttempt());
  // The comparison can be exact because check() lets no virtual time pass: the next attempt lies
  // 900 seconds, or 15 minutes, from now.
  EXPECT_EQ(*f.routing->nextAutomaticRefreshAttempt(), f.scheduler.wall_now() + std::chrono::seconds(900));
  // The automatic updates never write the status line.
  EXPECT_EQ(f.message(), "Routing resources were downloaded and verified.");

  // Switching off stores the choice at once, so the next start of the application reads false
  // instead of falling back to the default.
  f.routing->setAutomaticRoutingResourceUpdateEnabled(false);
  EXPECT_EQ(f.defaults.object(RoutingResources::kAutomaticUpdateKey), kit::DefaultsValue(false));
}

}  // namespace
}  // namespace app
