#include <gtest/gtest.h>

#include "desktop/model/tunnel/lifecycle_test_support.h"
#include "desktop/model/selection/proxy_latency_model.h"
#include "desktop/model/telemetry/telemetry_model.h"
#include "desktop/model/tunnel/provider_message_client.h"
#include "kit/codecs/close_request_codec.h"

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

  // `recording`: the lifecycle calls a recording selection feature; else
  // the model's own.
  explicit Failover(bool recording = true) {
    qualityProbeURL = server.url();
    if (recording) proxySelection = &selection;
    m = &make();
    selection.attach(*m);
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
  // Sets the group's mode and waits for its end (the quality probe of an
  // automatic choice runs on the pool).
  bool setMode(kit::ProxySelectionMode mode) {
    bool set = false;
    auto go = [](TunnelManager& m, kit::ProxySelectionMode mode, bool& set) -> Task<void> {
      co_await m.setProxySelectionMode(mode, "Proxy");
      set = true;
    };
    go(*m, mode, set).detach();
    return settle(*this, [&] { return set; });
  }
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

// Leaving a member that stopped answering closes what runs through that
// member, unless it is a built-in policy that carries everyone's traffic.
TEST(FailoverRecovery, AnUnresponsiveMemberLeftHasItsConnectionsClosed) {
  Failover f;
  auto record = [&](std::string from, std::string to) {
    bool done = false;
    auto go = [](TunnelManager& m, std::string from, std::string to, bool& done) -> Task<void> {
      co_await m.recordAutomaticSwitch("Proxy", std::move(from), std::move(to),
                                       kit::ProxySwitchEvent::Kind::switchedAway, kit::date_from_unix_ms(1));
      done = true;
    };
    go(*f.m, std::move(from), std::move(to), done).detach();
    EXPECT_TRUE(settle(f, [&] { return done; }));
  };
  record("B", "A");
  record("DIRECT", "A");
  const auto closes = f.engine.sent<Req::CloseConnections>();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(kit::ConnectionCloseRequestCodec::decode(closes[0].request).value(), kit::ConnectionCloseRequest::proxy("B"));
  EXPECT_EQ(f.m->routeState().switchLog.events().size(), 2u);
  EXPECT_TRUE(f.log.contains("stage=automaticSwitch reason=unresponsive"));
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
  ASSERT_TRUE(f.setMode(kit::ProxySelectionMode::fastest));
  EXPECT_EQ(f.m->proxySelectionMode("Proxy"), kit::ProxySelectionMode::manual);
  EXPECT_EQ(f.m->routeState().messages.at("Proxy"), "No proxy node in this group passed the automatic connection check.");
  // The stored mode is back at manual too.
  f.m->restoreProxySelectionModes({f.group}, f.m->activeProfile()->yaml);
  EXPECT_EQ(f.m->proxySelectionMode("Proxy"), kit::ProxySelectionMode::manual);

  f.engine.delays = {{"A", 50}, {"B", 20}};
  ASSERT_TRUE(f.setMode(kit::ProxySelectionMode::fastest));
  EXPECT_EQ(f.m->proxySelectionMode("Proxy"), kit::ProxySelectionMode::fastest);
  EXPECT_EQ(f.m->routeState().selectedMember("Proxy"), "B");
  EXPECT_TRUE(f.m->routeState().automaticReadinessGroupNames.count("Proxy"));
  f.m->restoreProxySelectionModes({f.group}, f.m->activeProfile()->yaml);
  EXPECT_EQ(f.m->proxySelectionMode("Proxy"), kit::ProxySelectionMode::fastest);
  // Another profile text: the same group reads as manual.
  f.m->restoreProxySelectionModes({f.group}, f.m->activeProfile()->yaml + " ");
  EXPECT_EQ(f.m->proxySelectionMode("Proxy"), kit::ProxySelectionMode::manual);
}

// A custom group of the overrides keeps its mode in its own definition:
// the mode change goes through the library's save (never the user
// defaults), a refused save changes nothing, a failed automatic selection
// stores the previous mode back there, and restoring the modes lays the
// custom groups' modes over the stored ones (a non-failover custom group
// drops its preferred member).
TEST(SelectionModes, ACustomGroupKeepsItsModeInTheOverrides) {
  Failover f;
  auto profile = *f.m->activeProfile();
  kit::ProfileOverride overrides;
  overrides.customGroups.push_back(kit::CustomProxyGroup{"g1", "Proxy", {}, {"A"}, {}, {}});
  profile.overrides = overrides;
  f.m->setActiveProfile(profile);
  f.m->routeState().modes.clear();
  std::vector<std::pair<kit::ProxySelectionMode, std::string>> saved;
  bool saves = true;
  f.m->setCustomGroupMode = [&](kit::ProxySelectionMode mode, std::string group) -> Task<bool> {
    saved.emplace_back(mode, group);
    if (saves) {
      auto p = *f.m->activeProfile();
      p.overrides->customGroups[0].mode = mode;
      f.m->setActiveProfile(p);
    }
    co_return saves;
  };
  ASSERT_TRUE(f.m->customProxyGroup("Proxy"));
  EXPECT_FALSE(f.m->customProxyGroup("proxy"));

  saves = false;
  ASSERT_TRUE(f.setMode(kit::ProxySelectionMode::fastest));
  EXPECT_EQ(f.m->proxySelectionMode("Proxy"), kit::ProxySelectionMode::manual);

  saves = true;
  f.engine.delays = {{"A", std::nullopt}, {"B", std::nullopt}};
  ASSERT_TRUE(f.setMode(kit::ProxySelectionMode::fastest));
  EXPECT_EQ(f.m->proxySelectionMode("Proxy"), kit::ProxySelectionMode::manual);
  using M = kit::ProxySelectionMode;
  const std::vector<std::pair<M, std::string>> rolledBack{
      {M::fastest, "Proxy"}, {M::fastest, "Proxy"}, {M::manual, "Proxy"}};
  EXPECT_EQ(saved, rolledBack);

  f.engine.delays = {{"A", 50}, {"B", 20}};
  ASSERT_TRUE(f.setMode(kit::ProxySelectionMode::fastest));
  EXPECT_EQ(f.m->proxySelectionMode("Proxy"), kit::ProxySelectionMode::fastest);
  // Nothing went to the user defaults: the restore finds the mode in the
  // overrides alone, and drops the preferred member of a fastest group.
  f.m->routeState().preferredMembers["Proxy"] = "A";
  f.m->restoreProxySelectionModes({f.group}, f.m->activeProfile()->yaml);
  EXPECT_EQ(f.m->proxySelectionMode("Proxy"), kit::ProxySelectionMode::fastest);
  EXPECT_FALSE(f.m->routeState().preferredMembers.count("Proxy"));
  auto plain = *f.m->activeProfile();
  plain.overrides.reset();
  f.m->setActiveProfile(plain);
  f.m->restoreProxySelectionModes({f.group}, f.m->activeProfile()->yaml);
  EXPECT_EQ(f.m->proxySelectionMode("Proxy"), kit::ProxySelectionMode::manual);
  f.m->setCustomGroupMode = nullptr;
}

// The model's own selection feature behind the lifecycle: route health
// hands a passed failover group to the recovery scan, whose figures reach
// the latency index and whose return is stored as the verified selection;
// a failover group's preferred member is stored as the user's.
TEST(FailoverRecovery, RouteHealthReturnsAPassedGroupThroughTheModelsOwnSelection) {
  Failover f(false);
  f.m->stopTelemetryPolling();  // the passes below run one by one
  f.m->routeState().automaticReadinessGroupNames.insert("Proxy");
  bool done = false;
  auto pass = [](TunnelManager& m, bool& done) -> Task<void> {
    co_await m.telemetry().runAutomaticRouteHealth();
    done = true;
  };
  for (int round = 0; round < 2; ++round) {
    done = false;
    pass(*f.m, done).detach();
    ASSERT_TRUE(settle(f, [&] { return done; }));
    f.scheduler.advance(61s);
  }
  EXPECT_EQ(f.probes(), 2u);
  EXPECT_EQ(f.m->routeState().selectedMember("Proxy"), "A");
  EXPECT_EQ(f.engine.groups["Proxy"].selected, "A");
  EXPECT_TRUE(f.log.contains("stage=automaticSwitch reason=preferredRecovered"));
  ASSERT_TRUE(f.m->latency().proxyLatencies().count("Proxy"));
  ASSERT_TRUE(settle(f, [&] { return f.resources->saved.count("Proxy") > 0; }));
  EXPECT_EQ(f.resources->saved.at("Proxy"), "A");

  // Fastest, then failover: the automatic choice goes through the model's
  // selection (B answers fastest now); back in failover the preferred
  // member A is kept, stored as the user's, and tried first.
  f.m->routeState().modes.clear();
  f.engine.delays = {{"A", 50}, {"B", 20}};
  ASSERT_TRUE(f.setMode(kit::ProxySelectionMode::fastest));
  EXPECT_EQ(f.m->routeState().selectedMember("Proxy"), "B");
  EXPECT_TRUE(f.log.contains("stage=automaticRouteSelection success candidates=2 verified=1"));
  ASSERT_TRUE(f.setMode(kit::ProxySelectionMode::failover));
  ASSERT_TRUE(settle(f, [&] { return f.resources->userSaved.count("Proxy") > 0; }));
  EXPECT_EQ(f.resources->userSaved.at("Proxy"), "A");
  EXPECT_EQ(f.m->routeState().selectedMember("Proxy"), "A");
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

// Makes a report and decodes it; `text` gets the encoded bytes.
std::optional<kit::DiagnosticReport> diagnostic_report(testing::ModelFixture& f, TunnelManager& m, std::string& text) {
  std::optional<kit::Result<kit::Bytes>> bytes;
  auto go = [](TunnelManager& m, std::optional<kit::Result<kit::Bytes>>& out) -> Task<void> {
    out = co_await m.makeDiagnosticReport();
  };
  go(m, bytes).detach();
  if (!settle(f, [&] { return bytes.has_value(); }) || !bytes->ok()) return std::nullopt;
  text.assign(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  auto report = kit::DiagnosticReportEncoder::decode(**bytes);
  if (!report.ok()) return std::nullopt;
  return *report;
}

std::size_t export_events(const kit::DiagnosticReport& report) {
  std::size_t n = 0;
  for (const auto& e : report.events) n += e.code == kit::DiagnosticEventCode::diagnosticExportRequested;
  return n;
}

TEST(DiagnosticReport, CodesAndCountsOnlyWithTheProviderWhenConnected) {
  {
    // Disconnected, then failed: the state's number, no provider or
    // resolver section, the profile in counts, the export events.
    testing::ModelFixture f;
    auto& m = f.make();
    f.run(m.prepare());
    kit::ProfileConfigurationSummary summary;
    summary.proxyCount = 4;
    summary.ruleProviderCount = 2;
    m.setActiveProfileSummary(summary);
    std::string text;
    auto first = diagnostic_report(f, m, text);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->session.connectionState, 2);
    EXPECT_FALSE(first->provider);
    EXPECT_EQ(first->resolver, kit::SystemResolverPrecedence::unavailable());
    EXPECT_TRUE(first->profile.isLoaded);
    EXPECT_FALSE(first->profile.usesSubscription);
    EXPECT_EQ(first->profile.proxyCount, 4);
    EXPECT_EQ(first->profile.ruleProviderCount, 2);
    EXPECT_EQ(first->telemetry.requestedConnectionLimit, 50);
    EXPECT_EQ(export_events(*first), 1u);

    m.transition(TunnelState::failed("secret.example.net refused"));
    m.setActiveProfileSummary(std::nullopt);
    auto second = diagnostic_report(f, m, text);
    ASSERT_TRUE(second);
    EXPECT_EQ(text.find("secret.example.net"), std::string::npos);
    EXPECT_EQ(text.find("mode: rule"), std::string::npos);  // no profile text
    EXPECT_EQ(second->session.connectionState, 7);
    EXPECT_EQ(second->profile.proxyCount, 0);
    EXPECT_EQ(export_events(*second), 2u);
    EXPECT_EQ(second->events.back().code, kit::DiagnosticEventCode::diagnosticExportRequested);
  }
  {
    // Connected through the transparent proxy: the provider's counters are
    // in, the resolver section is not; the session's routing mode wins.
    Failover f;
    f.m->systemResolverServers = [] { return std::vector<std::string>{"198.18.0.2"}; };
    f.m->stopTelemetryPolling();  // the snapshot below stays as it is
    f.m->telemetry().applyTelemetrySnapshot([] {
      kit::NetworkTelemetrySnapshot snapshot;
      snapshot.downloadRate = 900;
      snapshot.connections.resize(3);
      return snapshot;
    }());
    std::string text;
    auto report = diagnostic_report(f, *f.m, text);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->session.connectionState, 4);
    EXPECT_FALSE(report->session.usesPacketTunnel);
    EXPECT_TRUE(report->provider);
    EXPECT_EQ(report->resolver, kit::SystemResolverPrecedence::unavailable());
    EXPECT_EQ(report->session.routingMode, f.m->sessionRoutingMode().value_or(kit::RoutingMode::direct));
    EXPECT_EQ(report->telemetry.activeConnectionCount, 3);
  }
}

}  // namespace
}  // namespace app
