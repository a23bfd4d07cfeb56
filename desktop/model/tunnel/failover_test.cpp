#include <gtest/gtest.h>

#include "desktop/model/tunnel/lifecycle_test_support.h"
#include "desktop/model/tunnel/provider_message_client.h"

namespace app {
namespace {

using testing::FakeEngine;
using testing::LoopbackHttpServer;
using testing::ModelFixture;
using testing::RecordingProxySelection;
using testing::group_summary;
using testing::settle;
using Kind = TunnelState::Kind;
using Req = kit::ProxySelectionProviderRequest;

// A connected model whose failover group "Proxy" prefers A but uses the
// backup B; the quality probe answers 204.
struct Failover : ModelFixture {
  LoopbackHttpServer server{204};
  FakeEngine engine;
  RecordingProxySelection selection;
  TunnelManager* m = nullptr;
  kit::ProxyGroupConfigurationSummary group = group_summary("Proxy", "select", {"A", "B"});

  Failover() {
    qualityProbeURL = server.url();
    proxySelection = &selection;
    m = &make();
    kit::ProfileConfigurationSummary summary;
    summary.proxyGroups = {group};
    m->setActiveProfileSummary(summary);
    engine.groups["Proxy"] = {"B", {"A", "B"}};
    engine.delays = {{"A", 30}, {"B", 80}};
    engine.install(*transparentSession);
    run(m->prepare());
    (void)transparentSession->startTunnel({}, std::nullopt);
    scheduler.advance(1s);
    auto& routes = m->routeState();
    routes.modes["Proxy"] = kit::ProxySelectionMode::failover;
    routes.preferredMembers["Proxy"] = "A";
    routes.selections["Proxy"] = engine.groups["Proxy"];
  }
  // One scan at `at` seconds after the start, run to its end.
  void scan(int at) {
    bool done = false;
    auto go = [](TunnelManager& m, kit::ProxyGroupConfigurationSummary group, kit::Date now, bool& done) -> Task<void> {
      auto client = ProviderMessageClient::withLimit(m, ProviderMessageClient::kRecoveryLimit);
      co_await m.runFailoverRecoveryScan(std::move(group), client, now);
      done = true;
    };
    go(*m, group, kit::date_from_unix_ms(1'900'000'000'000 + at * 1000LL), done).detach();
    ASSERT_TRUE(settle(*this, [&] { return done; }));
  }
  std::size_t probes() const { return engine.sent<Req::Latency>().size(); }
};

TEST(FailoverRecovery, ReturnsToThePreferredMemberAfterTwoAnswersInARow) {
  Failover f;
  f.scan(0);
  EXPECT_EQ(f.probes(), 1u);
  EXPECT_EQ(f.m->routeState().failoverRecoveryTracker.streak("Proxy"), 1);
  EXPECT_EQ(f.m->routeState().selectedMember("Proxy"), "B");
  f.scan(30);  // within the minute: nothing
  EXPECT_EQ(f.probes(), 1u);
  f.scan(60);
  EXPECT_EQ(f.probes(), 2u);
  EXPECT_EQ(f.m->routeState().selectedMember("Proxy"), "A");
  EXPECT_EQ(f.engine.groups["Proxy"].selected, "A");
  const auto events = f.m->routeState().switchLog.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, kit::ProxySwitchEvent::Kind::returnedToPreferred);
  EXPECT_EQ(events[0].from, "B");
  EXPECT_EQ(events[0].to, "A");
  std::size_t lines = 0;
  for (const auto& r : f.log.records) lines += r.message == "stage=automaticSwitch reason=preferredRecovered";
  EXPECT_EQ(lines, 1u);
  // The route was checked, the group's connections closed and the
  // selection recorded as verified.
  EXPECT_EQ(f.server.requestLines().size(), 1u);
  const auto closes = f.engine.sent<Req::CloseConnections>();
  EXPECT_EQ(closes.size(), 1u);
  EXPECT_TRUE(f.log.contains("stage=closeConnections closed=0"));
  ASSERT_EQ(f.selection.verified.size(), 1u);
  EXPECT_EQ(f.selection.verified[0], (std::pair<std::string, std::string>{"Proxy", "A"}));
  // On the preferred member a scan only resets the streak.
  f.scan(200);
  EXPECT_EQ(f.probes(), 2u);
}

TEST(FailoverRecovery, ASilentPreferredMemberBreaksTheStreak) {
  Failover f;
  f.scan(0);
  f.engine.delays["A"] = std::nullopt;
  f.scan(60);
  EXPECT_EQ(f.m->routeState().failoverRecoveryTracker.streak("Proxy"), 0);
  f.engine.delays["A"] = 30;
  f.scan(120);
  EXPECT_EQ(f.m->routeState().selectedMember("Proxy"), "B");
  f.scan(180);
  EXPECT_EQ(f.m->routeState().selectedMember("Proxy"), "A");
}

TEST(FailoverRecovery, AReturnTheProviderRefusesRollsBack) {
  Failover f;
  f.engine.selectAnswers["Proxy"] = "B";  // the engine keeps its member
  f.scan(0);
  f.scan(60);
  EXPECT_TRUE(f.log.contains("stage=failoverRecovery returnFailed"));
  const auto selects = f.engine.sent<Req::Select>();
  ASSERT_EQ(selects.size(), 2u);
  EXPECT_EQ(selects[0], (Req::Select{"Proxy", "A"}));
  EXPECT_EQ(selects[1], (Req::Select{"Proxy", "B"}));
  EXPECT_EQ(f.m->routeState().selectedMember("Proxy"), "B");
  EXPECT_TRUE(f.m->routeState().switchLog.events().empty());
  EXPECT_TRUE(f.engine.sent<Req::CloseConnections>().empty());
}

TEST(FailoverRecovery, TheUsersChoiceBecomesThePreferredMember) {
  Failover f;
  f.run(f.m->returnToPreferredMember("Proxy", "B"));
  EXPECT_EQ(f.m->routeState().preferredMembers.at("Proxy"), "B");
  ASSERT_EQ(f.selection.requested.size(), 1u);
  ASSERT_TRUE(settle(f, [&] { return !f.selection.user.empty(); }));
  EXPECT_EQ(f.selection.user[0], (std::pair<std::string, std::string>{"Proxy", "B"}));
  // Already on it: the scan probes nothing.
  f.scan(0);
  EXPECT_EQ(f.probes(), 0u);
  // A manual group ignores the call.
  f.m->routeState().modes.erase("Proxy");
  f.run(f.m->returnToPreferredMember("Proxy", "A"));
  EXPECT_EQ(f.m->routeState().preferredMembers.at("Proxy"), "B");
}

TEST(SelectionModes, AFailedAutomaticSelectionRollsTheModeBack) {
  Failover f;
  f.m->routeState().modes.clear();
  f.engine.delays = {{"A", std::nullopt}, {"B", std::nullopt}};
  f.run(f.m->setProxySelectionMode(kit::ProxySelectionMode::fastest, "Proxy"));
  EXPECT_EQ(f.m->proxySelectionMode("Proxy"), kit::ProxySelectionMode::manual);
  EXPECT_EQ(f.m->routeState().messages.at("Proxy"), "No proxy node in this group passed the automatic connection check.");
  // The stored mode is back at manual too.
  f.m->restoreProxySelectionModes({f.group}, f.m->activeProfile()->yaml);
  EXPECT_EQ(f.m->proxySelectionMode("Proxy"), kit::ProxySelectionMode::manual);

  f.engine.delays = {{"A", 50}, {"B", 20}};
  f.run(f.m->setProxySelectionMode(kit::ProxySelectionMode::fastest, "Proxy"));
  EXPECT_EQ(f.m->proxySelectionMode("Proxy"), kit::ProxySelectionMode::fastest);
  EXPECT_EQ(f.m->routeState().selectedMember("Proxy"), "B");
  EXPECT_TRUE(f.m->routeState().automaticReadinessGroupNames.count("Proxy"));
  f.m->restoreProxySelectionModes({f.group}, f.m->activeProfile()->yaml);
  EXPECT_EQ(f.m->proxySelectionMode("Proxy"), kit::ProxySelectionMode::fastest);
  // Another profile text: the same group reads as manual.
  f.m->restoreProxySelectionModes({f.group}, f.m->activeProfile()->yaml + " ");
  EXPECT_EQ(f.m->proxySelectionMode("Proxy"), kit::ProxySelectionMode::manual);
}

// ----- routing-mode switch -----

TEST(RoutingModeSwitch, SwitchesInPlaceAndRollsBackARefusal) {
  Failover f;
  ASSERT_EQ(f.m->state(), TunnelState::of(Kind::connected));
  ASSERT_EQ(f.m->sessionRoutingMode(), kit::RoutingMode::rule);

  // The engine reports the mode it applied; that one is stored.
  f.engine.appliedModes[kit::RoutingMode::direct] = kit::RoutingMode::global;
  f.run(f.m->setRoutingMode(kit::RoutingMode::direct));
  EXPECT_EQ(f.m->routingMode(), kit::RoutingMode::global);
  EXPECT_EQ(f.m->sessionRoutingMode(), kit::RoutingMode::global);
  EXPECT_EQ(kit::RoutingModePreferenceStore(f.defaults).load(), kit::RoutingMode::global);
  EXPECT_EQ(f.m->routingModeMessage(), "Routing mode updated without disconnecting.");
  EXPECT_FALSE(f.m->isUpdatingRoutingMode());
  EXPECT_TRUE(f.log.contains("stage=routingMode hotSwitch success mode=global"));
  EXPECT_EQ(f.transparentSession->stops, 0);

  // Refused: the engine is asked back to the previous mode, the refusal
  // shown, the choice unchanged.
  f.engine.refusedModes = {kit::RoutingMode::rule};
  f.run(f.m->setRoutingMode(kit::RoutingMode::rule));
  const auto modes = f.engine.sent<Req::SetRoutingMode>();
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_EQ(modes[2].mode, kit::RoutingMode::global);
  EXPECT_TRUE(f.log.contains("stage=routingMode hotSwitch rollback success"));
  EXPECT_TRUE(f.log.contains("stage=routingMode hotSwitch failed error=TunnelManagerError.providerRejected"));
  EXPECT_EQ(f.m->routingMode(), kit::RoutingMode::global);
  EXPECT_EQ(f.m->sessionRoutingMode(), kit::RoutingMode::global);
  EXPECT_TRUE(f.m->routingModeMessageIsError());
  EXPECT_FALSE(f.m->isUpdatingRoutingMode());

  // The mode already in force sends nothing.
  f.run(f.m->setRoutingMode(kit::RoutingMode::global));
  EXPECT_EQ(f.engine.sent<Req::SetRoutingMode>().size(), 3u);
}

TEST(RoutingModeSwitch, WhileDisconnectedTheModeIsOnlyStored) {
  ModelFixture f;
  auto& m = f.make();
  f.run(m.prepare());
  ASSERT_EQ(m.state(), TunnelState::of(Kind::disconnected));
  f.run(m.setRoutingMode(kit::RoutingMode::direct));
  EXPECT_EQ(m.routingMode(), kit::RoutingMode::direct);
  EXPECT_FALSE(m.sessionRoutingMode());
  EXPECT_FALSE(m.routingModeMessage());
  EXPECT_EQ(kit::RoutingModePreferenceStore(f.defaults).load(), kit::RoutingMode::direct);
  EXPECT_EQ(f.transparentSession->sent, 0);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST(DiagnosticReport, CountsAndCodesOnlyWithTheProviderWhenConnected) {
  {
    // Disconnected, after a failure: the state's code, no provider
    // section, the export event recorded.
    testing::ModelFixture f;
    auto& m = f.make();
    f.run(m.prepare());
    m.transition(TunnelState::failed("secret.example.net refused"));
    std::optional<kit::Result<kit::Bytes>> bytes;
    auto go = [](TunnelManager& m, std::optional<kit::Result<kit::Bytes>>& out) -> Task<void> {
      out = co_await m.makeDiagnosticReport();
    };
    go(m, bytes).detach();
    f.scheduler.run_pending();
    ASSERT_TRUE(bytes && bytes->ok());
    const std::string text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
    EXPECT_EQ(text.find("secret.example.net"), std::string::npos);
    EXPECT_EQ(text.find("mode: rule"), std::string::npos);  // no profile text
    auto report = kit::DiagnosticReportEncoder::decode(**bytes);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->connectionState, "providerFailed");
    EXPECT_FALSE(report->provider);
    ASSERT_FALSE(report->events.empty());
    EXPECT_EQ(report->events.back().code, kit::DiagnosticEventCode::diagnosticExportRequested);
  }
  {
    // Connected: the provider's counters are in.
    Failover f;
    std::optional<kit::Result<kit::Bytes>> bytes;
    auto go = [](TunnelManager& m, std::optional<kit::Result<kit::Bytes>>& out) -> Task<void> {
      out = co_await m.makeDiagnosticReport();
    };
    go(*f.m, bytes).detach();
    ASSERT_TRUE(settle(f, [&] { return bytes.has_value(); }));
    ASSERT_TRUE(bytes->ok());
    auto report = kit::DiagnosticReportEncoder::decode(**bytes);
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->connectionState, "providerReady");
    EXPECT_TRUE(report->provider);
    EXPECT_EQ(report->routingMode, kit::RoutingMode::rule);
  }
}

}  // namespace
}  // namespace app
