#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <tuple>

#include "desktop/model/runtime/run_detached.h"
#include "desktop/model/support/connectivity_diagnostics.h"
#include "desktop/model/support/diagnostics_controller.h"
#include "desktop/model/tunnel/model_test_fixture.h"
#include "kit/codecs/diagnostic_report.h"

namespace app {
namespace {

using Selections = std::map<std::string, kit::ProxySelectionState>;

kit::ProfileConfigurationSummary summary_with_groups(std::vector<std::pair<std::string, std::string>> groups) {
  kit::ProfileConfigurationSummary summary;
  std::int64_t id = 0;
  for (auto& [name, type] : groups) summary.proxyGroups.push_back({id++, name, type, 0, {}, {}});
  summary.proxies = {{0, "Tokyo", "vless", kit::ProxyCoreStatus::recognized},
                     {1, "Osaka", "trojan", kit::ProxyCoreStatus::recognized}};
  summary.proxyCount = 2;
  return summary;
}

// Which group's selection names the node, and which proxy its protocol.
TEST(DiagnosticRunNode, TakesTheFirstSelectGroupInAnyCaseElseTheFirstGroup) {
  const Selections selections = {{"Auto", {"Osaka", {}}}, {"Main", {"Tokyo", {}}}, {"Other", {"Nowhere", {}}}};
  struct Case {
    std::optional<kit::ProfileConfigurationSummary> summary;
    Selections selections;
    DiagnosticRunNode expected;
  };
  const Case cases[] = {
      {std::nullopt, selections, {}},
      {summary_with_groups({}), selections, {}},
      {summary_with_groups({{"Auto", "url-test"}, {"Main", "SELECT"}}), selections, {"Tokyo", "vless"}},
      {summary_with_groups({{"Auto", "url-test"}, {"Main", "Select"}}), selections, {"Tokyo", "vless"}},
      // No group of type select: the first group's selection.
      {summary_with_groups({{"Auto", "url-test"}, {"Main", "fallback"}}), selections, {"Osaka", "trojan"}},
      // A selected node the proxy list does not hold: the name alone.
      {summary_with_groups({{"Other", "select"}}), selections, {"Nowhere", std::nullopt}},
      {summary_with_groups({{"Main", "select"}}), {}, {}},
      {summary_with_groups({{"Main", "select"}}), {{"Main", {std::nullopt, {"Tokyo"}}}}, {}},
  };
  for (const auto& c : cases) {
    const auto node = diagnostic_run_node(c.summary, c.selections);
    EXPECT_EQ(node.name, c.expected.name);
    EXPECT_EQ(node.protocol, c.expected.protocol);
  }
}

// Each verdict's symbol and tint, and the duration rounded to whole
// milliseconds.
TEST(DiagnosticVerdictLook, EveryVerdictHasItsSymbolAndTintAndTheDurationIsRounded) {
  using V = DiagnosticVerdict;
  const std::tuple<V, const char*, const char*> looks[] = {
      {V::allHealthy, "checkmark.seal.fill", "green"},
      {V::proxyDegraded, "exclamationmark.triangle.fill", "orange"},
      {V::proxyBlocked, "xmark.octagon.fill", "red"},
      {V::offlineOrCaptive, "wifi.slash", "red"},
      {V::tunnelDisconnected, "power", "secondary"},
      {V::dnsFailed, "exclamationmark.circle.fill", "red"},
      {V::unknown, "questionmark.circle.fill", "secondary"},
      {V::tlsIntercepted, "lock.shield.fill", "orange"},
  };
  for (const auto& [verdict, symbol, tint] : looks) {
    EXPECT_EQ(diagnostic_verdict_symbol(verdict), symbol) << diagnostic_verdict_name(verdict);
    EXPECT_EQ(diagnostic_verdict_tint(verdict), tint) << diagnostic_verdict_name(verdict);
  }
  EXPECT_EQ(diagnostic_duration_text(1234.6), QStringLiteral("1235 ms"));
  EXPECT_EQ(diagnostic_duration_text(0.4), QStringLiteral("0 ms"));
}

struct ControllerFixture : testing::ModelFixture {
  // Where the save dialog answers, once asked; none cancels.
  std::optional<std::filesystem::path> answer;
  std::vector<std::string> proposed;
  // Every engine the controller made, one per showing of the page.
  std::vector<std::shared_ptr<ConnectivityDiagnostics>> engines;
  std::unique_ptr<DiagnosticsController> controller;

  ControllerFixture() {
    make();
    run(model->prepare());
    controller = std::make_unique<DiagnosticsController>(
        *model,
        [this] {
          // Loopback and a closed port: a run needs no network.
          const std::string closed = "https://127.0.0.1:1/";
          engines.push_back(std::make_shared<ConnectivityDiagnostics>(
              scheduler, DiagnosticEndpoints{"localhost", closed, closed, std::nullopt}));
          return engines.back();
        },
        [this](const std::string& name, std::function<void(std::optional<std::filesystem::path>)> done) {
          proposed.push_back(name);
          done(answer);
        });
  }
  ~ControllerFixture() {
    for (int i = 0; i < 400 && (anyRunning() || pool_work_in_flight() > 0); ++i)
      scheduler.wait_for_posted(std::chrono::milliseconds(25));
  }
  bool anyRunning() const {
    return std::any_of(engines.begin(), engines.end(), [](const auto& e) { return e->isRunning(); });
  }
  void finishRun() {
    for (int i = 0; i < 400 && anyRunning(); ++i) scheduler.wait_for_posted(std::chrono::milliseconds(25));
    ASSERT_FALSE(anyRunning());
  }
  QVariantMap row(int stage) const { return controller->stageRows().at(stage - 1).toMap(); }
};

std::string row_text(const QVariantMap& row, const char* field) {
  return row.value(QLatin1String(field)).toString().toStdString();
}

// Pending before a run; live while the first one runs; the report's own
// statuses and details once one exists, also during the next run.
TEST(DiagnosticsController, StageRowsFollowTheRunAndKeepTheLastReportDuringARerun) {
  ControllerFixture f;
  auto& c = *f.controller;
  EXPECT_FALSE(c.hasReport());
  ASSERT_EQ(c.stageRows().size(), 4);
  const char* titles[] = {"Tunnel & Node", "DNS & Fake-IP", "Domestic Direct", "Outbound Proxy Path"};
  const char* symbols[] = {"network", "wand.and.stars", "bolt.fill", "globe.americas.fill"};
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(row_text(f.row(n), "title"), titles[n - 1]);
    EXPECT_EQ(row_text(f.row(n), "symbol"), symbols[n - 1]);
    EXPECT_EQ(row_text(f.row(n), "status"), "pending");
    EXPECT_EQ(row_text(f.row(n), "detail"), "Pending");
  }

  // The engine waits at the DNS stage until the scheduler hands it the
  // lookup's answer.
  c.startDiagnostics();
  ASSERT_TRUE(c.isRunning());
  ASSERT_EQ(c.currentStage(), 2);
  EXPECT_EQ(row_text(f.row(1), "status"), "passed");
  EXPECT_EQ(row_text(f.row(2), "status"), "running");
  EXPECT_EQ(row_text(f.row(2), "detail"), "Testing Fake-IP pool (198.18.0.0/15) resolution...");
  EXPECT_EQ(row_text(f.row(3), "status"), "pending");
  EXPECT_EQ(row_text(f.row(4), "detail"), "Pending");
  EXPECT_EQ(c.verdict(), QString());

  f.finishRun();
  ASSERT_TRUE(c.hasReport());
  // Disconnected: the tunnel stage failed and decides the verdict.
  EXPECT_EQ(c.verdict(), QStringLiteral("tunnelDisconnected"));
  EXPECT_EQ(c.verdictSymbol(), QStringLiteral("power"));
  EXPECT_EQ(c.verdictTint(), QStringLiteral("secondary"));
  EXPECT_EQ(row_text(f.row(1), "status"), "failed");
  EXPECT_EQ(row_text(f.row(1), "detail"), "Tunnel inactive");
  EXPECT_EQ(row_text(f.row(3), "status"), "failed");
  EXPECT_TRUE(c.durationText().endsWith(QStringLiteral(" ms"))) << c.durationText().toStdString();
  const QVariantList first = c.stageRows();

  c.startDiagnostics();
  ASSERT_TRUE(c.isRunning());
  EXPECT_EQ(c.stageRows(), first);
  EXPECT_EQ(c.verdict(), QStringLiteral("tunnelDisconnected"));
  f.finishRun();
}

// Shown again, the page starts afresh: a new engine without a report, no
// status line, no save pending; a run of the earlier showing ends unseen.
TEST(DiagnosticsController, StartsAfreshEachTimeThePageIsShown) {
  ControllerFixture f;
  auto& c = *f.controller;
  c.startDiagnostics();
  f.finishRun();
  f.answer = f.dir.path() / "chosen.json";
  f.run(c.createReport());
  ASSERT_TRUE(c.hasReport());
  ASSERT_EQ(c.statusMessage(), QStringLiteral("Diagnostic report saved."));

  int notified = 0;
  QObject::connect(&c, &DiagnosticsController::changed, [&] { ++notified; });
  c.startAfresh();
  EXPECT_GT(notified, 0);
  EXPECT_EQ(f.engines.size(), 2u);
  EXPECT_FALSE(c.hasReport());
  EXPECT_FALSE(c.isRunning());
  EXPECT_EQ(c.currentStage(), 0);
  EXPECT_EQ(c.verdict(), QString());
  EXPECT_EQ(c.statusMessage(), QString());
  EXPECT_FALSE(c.statusIsError());
  EXPECT_FALSE(c.isExporterPresented());
  EXPECT_EQ(row_text(f.row(2), "status"), "pending");

  // A run still going when the page is shown again finishes on its own
  // engine; the new showing stays without a report.
  c.startDiagnostics();
  ASSERT_TRUE(c.isRunning());
  c.startAfresh();
  EXPECT_FALSE(c.isRunning());
  f.finishRun();
  ASSERT_EQ(f.engines.size(), 3u);
  EXPECT_TRUE(f.engines[1]->report().has_value());
  EXPECT_FALSE(c.hasReport());
  EXPECT_EQ(&c.engine(), f.engines[2].get());
}

// With Fake-IP resolution, a real address from the system's lookup means
// the domain rules are skipped: the verdict says so, whatever the probes
// found. Without Fake-IP, a healthy run claims nothing of it.
TEST(DiagnosticsController, SaysPlainlyWhenDomainRulesCannotApply) {
  ControllerFixture f;
  auto& c = *f.controller;
  kit::ProfileConfigurationSummary summary;
  summary.dns.isPresent = summary.dns.isEnabled = true;
  summary.dns.resolutionMode = kit::DNSResolutionMode::fakeIP;
  f.model->setActiveProfileSummary(summary);
  f.model->transition(TunnelState::of(TunnelState::Kind::connected));
  c.startDiagnostics();
  f.finishRun();
  ASSERT_TRUE(c.hasReport());
  EXPECT_EQ(c.verdict(), QStringLiteral("domainRulesBypassed"));
  EXPECT_EQ(c.verdictTitle(), QStringLiteral("Domain Rules Cannot Apply"));
  EXPECT_TRUE(c.verdictExplanation().startsWith(QStringLiteral(
      "This computer's DNS lookups get real addresses instead of Fake-IP answers, so rules that match domain names")))
      << c.verdictExplanation().toStdString();
  EXPECT_EQ(c.verdictTint(), QStringLiteral("orange"));
  EXPECT_EQ(row_text(f.row(2), "status"), "warning");
  EXPECT_EQ(row_text(f.row(2), "detail").rfind("127.0.0.1 · Real address, not Fake-IP (", 0), 0u)
      << row_text(f.row(2), "detail");
}

// Which connection promises fake IPs: the TUN engine's DNS override when
// one is set, else the profile's enabled DNS section in fake-ip mode.
TEST(DiagnosticsExpectFakeIP, FollowsTheTunOverrideElseTheProfile) {
  using Mode = kit::DNSRuntimeResolutionMode;
  using Engine = kit::NetworkEngineMode;
  kit::ProfileConfigurationSummary fake, normal, disabled;
  fake.dns.isEnabled = true;
  fake.dns.resolutionMode = kit::DNSResolutionMode::fakeIP;
  normal.dns.isEnabled = true;
  disabled.dns.resolutionMode = kit::DNSResolutionMode::fakeIP;
  struct Case {
    Engine engine;
    Mode override;
    std::optional<kit::ProfileConfigurationSummary> summary;
    bool expected;
  };
  const Case cases[] = {
      {Engine::tun, Mode::followProfile, fake, true},
      {Engine::tun, Mode::followProfile, normal, false},
      {Engine::tun, Mode::followProfile, disabled, false},
      {Engine::tun, Mode::followProfile, std::nullopt, false},
      {Engine::tun, Mode::fakeIP, normal, true},
      {Engine::tun, Mode::normal, fake, false},
      {Engine::tun, Mode::redirHost, fake, false},
      // The override is the TUN engine's only.
      {Engine::transparent, Mode::fakeIP, normal, false},
      {Engine::transparent, Mode::normal, fake, true},
  };
  for (const auto& c : cases) {
    kit::DNSRuntimePolicy policy;
    policy.resolutionMode = c.override;
    EXPECT_EQ(diagnostics_expect_fake_ip(c.engine, policy, c.summary), c.expected)
        << int(c.engine) << " " << int(c.override);
  }
}

// The node inventory row: shown for a profile with nodes or node
// providers, hidden without a profile summary or with neither.
TEST(DiagnosticsController, OffersTheNodeInventoryOnlyForAProfileWithNodesOrProviders) {
  ControllerFixture f;
  kit::ProfileConfigurationSummary summary;
  f.model->setActiveProfileSummary(std::nullopt);
  EXPECT_FALSE(f.controller->hasNodeInventory());
  f.model->setActiveProfileSummary(summary);
  EXPECT_FALSE(f.controller->hasNodeInventory());
  summary.proxyProviderCount = 1;
  f.model->setActiveProfileSummary(summary);
  EXPECT_TRUE(f.controller->hasNodeInventory());
  summary.proxyProviderCount = 0;
  summary.proxyCount = 3;
  f.model->setActiveProfileSummary(summary);
  EXPECT_TRUE(f.controller->hasNodeInventory());
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The export: the report saved byte for byte where the user chose, under
// the day's proposed name; a failed save, a cancelled dialog and a report
// that cannot be made each end with the report dropped.
TEST(DiagnosticsController, ExportsTheReportWhereTheUserChoosesOrSaysWhyNot) {
  ControllerFixture f;
  auto& c = *f.controller;
  f.answer = f.dir.path() / "chosen.json";
  f.run(c.createReport());
  ASSERT_EQ(f.proposed.size(), 1u);
  EXPECT_EQ(f.proposed[0], diagnostic_report_file_name(f.scheduler.wall_now()) + ".json");
  EXPECT_FALSE(c.isCreatingReport());
  EXPECT_FALSE(c.isExporterPresented());
  EXPECT_FALSE(c.statusIsError());
  EXPECT_EQ(c.statusMessage(), QStringLiteral("Diagnostic report saved."));
  auto saved = kit::DiagnosticReportEncoder::decode(kit::to_bytes(file_text(*f.answer)));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->session.connectionState, 2);

  f.answer = f.dir.path() / "missing" / "chosen.json";
  f.run(c.createReport());
  EXPECT_TRUE(c.statusIsError());
  EXPECT_EQ(c.statusMessage(), QStringLiteral("The diagnostic report could not be saved."));
  EXPECT_FALSE(c.isExporterPresented());

  // Cancelled: the last status stays cleared, nothing is written.
  f.answer.reset();
  f.run(c.createReport());
  EXPECT_EQ(c.statusMessage(), QString());
  EXPECT_FALSE(c.statusIsError());
  EXPECT_FALSE(c.isExporterPresented());
  EXPECT_EQ(f.proposed.size(), 3u);

}

// What the page promises of the report: the build, connection and routing
// state, counts, totals and at most 128 event codes; never a profile's
// name, text, subscription address, credential, server or rule; and it
// stays within 64 KiB however much happened.
TEST(DiagnosticsController, TheSavedReportHoldsWhatThePageListsAndNothingSecret) {
  ControllerFixture f;
  kit::ActiveProfile profile = *f.model->activeProfile();
  profile.name = "Private Holiday Profile";
  profile.yaml = "proxies:\n  - {name: Hidden Node, type: ss, server: node.secret.example, port: 8388, "
                 "password: hunter2-password}\nrules:\n  - DOMAIN-SUFFIX,bank.example,DIRECT\n";
  profile.subscription = kit::ProfileSubscription::fresh("https://sub.example.invalid/token=abcdef123456");
  f.model->setActiveProfile(profile);
  auto summary = summary_with_groups({{"Main", "select"}});
  summary.proxies.push_back({2, "Hidden Node", "ss", kit::ProxyCoreStatus::recognized});
  summary.proxyCount = 3;
  summary.proxyGroupCount = 1;
  summary.ruleCount = 1;
  f.model->setActiveProfileSummary(summary);
  f.model->setApplicationVersion("1.4.0");
  f.model->setBuildNumber("208");
  f.model->transition(TunnelState::failed("node.secret.example refused the handshake"));
  for (int i = 0; i < 300; ++i) f.model->recordDiagnosticEvent(kit::DiagnosticEventCode::networkPathChanged);

  f.answer = f.dir.path() / "report.json";
  f.run(f.controller->createReport());
  ASSERT_EQ(f.controller->statusMessage(), QStringLiteral("Diagnostic report saved."));
  const std::string text = file_text(*f.answer);
  EXPECT_LE(text.size(), 64u * 1024u);
  auto report = kit::DiagnosticReportEncoder::decode(kit::to_bytes(text));
  ASSERT_TRUE(report.ok());
  // Included: app, build, system and processor; state, engine and mode;
  // counts and totals; the fixed event codes, at most 128.
  EXPECT_EQ(report->build.applicationVersion, "1.4.0");
  EXPECT_EQ(report->build.buildNumber, "208");
  EXPECT_FALSE(report->build.operatingSystemVersion.empty());
  EXPECT_FALSE(report->build.architecture.empty());
  EXPECT_EQ(report->session.connectionState, 7);
  EXPECT_EQ(report->session.routingMode, f.model->routingMode());
  EXPECT_TRUE(report->profile.usesSubscription);
  EXPECT_EQ(report->profile.proxyCount, 3);
  EXPECT_EQ(report->profile.ruleCount, 1);
  EXPECT_EQ(report->events.size(), 128u);
  // Always omitted.
  for (const char* secret : {"Private Holiday Profile", "Hidden Node", "Tokyo", "Main", "node.secret.example",
                             "hunter2", "sub.example.invalid", "abcdef123456", "bank.example", "DOMAIN-SUFFIX",
                             "proxies:", "refused the handshake"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace app
