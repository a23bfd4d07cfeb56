#include <gtest/gtest.h>

#include "desktop/model/selection/fake_engine.h"
#include "desktop/model/selection/proxy_latency_model.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/statistics/traffic_statistics_model.h"
#include "desktop/model/telemetry/menu_bar_presence.h"
#include "desktop/model/telemetry/telemetry_model.h"
#include "desktop/model/tunnel/model_test_fixture.h"

namespace app {
namespace {

using testing::FakeEngine;
using testing::ModelFixture;
using Event = RuntimeEnvironmentEvent;

// A connected model over a fake engine with one automatic group "Auto"
// whose route health checks run, and the readiness check passed.
struct Telemetry : ModelFixture {
  FakeEngine engine;

  Telemetry() {
    make();
    kit::ProfileConfigurationSummary summary;
    summary.proxyGroups = {{0, "Proxy", "select", 2, {"Auto", "B"}, {}}, {1, "Auto", "url-test", 1, {"A"}, {}}};
    model->setActiveProfileSummary(summary);
    engine.groups = {{"Auto", {"A", {"A"}}}};
    engine.delays = {{"A", 30}};
    engine.attach(*transparentSession);
    model->selection().checkConnectionQualityStatus = [](Duration) -> Task<kit::Result<int>> { co_return 204; };
    connect();
    model->markReadinessVerified(*model->providerConnectionID());
  }
  // Polling would run on for ever: stop it before the engine goes.
  ~Telemetry() {
    transparentSession->responder = nullptr;
    model->stopTelemetryPolling();
    scheduler.run_until_idle(200s);
    model->stopTelemetryPolling();
  }
  TelemetryModel& t() { return model->telemetry(); }
  int count(const std::string& word) {
    int n = 0;
    for (const auto& w : engine.transcript()) n += w == word ? 1 : 0;
    return n;
  }
  void watch_route(const std::string& group) { model->selection().automaticReadinessGroupNames().insert(group); }
};

TEST(TelemetryPolling, DemandSourcesGiveTheirCadencesAndRouteHealthRunsEveryTenSeconds) {
  struct Case {
    const char* name;
    std::optional<TelemetryDemand> demand;
    bool statistics;
    TelemetryCadence cadence;
    int fetchesIn60s;  // the immediate fetch of a rising demand included
  };
  for (auto c : {Case{"realtime view", TelemetryDemand::realtime, false, TelemetryCadence::realtime, 21},
                 Case{"background view", TelemetryDemand::background, false, TelemetryCadence::background, 7},
                 Case{"statistics only", std::nullopt, true, TelemetryCadence::statisticsOnly, 1},
                 Case{"idle", std::nullopt, false, TelemetryCadence::idle, 0}}) {
    SCOPED_TRACE(c.name);
    Telemetry f;
    f.watch_route("Auto");
    if (c.statistics) f.model->setTrafficStatisticsEnabled(true);
    if (c.demand) f.t().setTelemetryDemand(*c.demand, "page");
    EXPECT_EQ(f.t().pollingCadence(), c.cadence);
    f.scheduler.advance(60s);
    EXPECT_EQ(f.count("telemetry"), c.fetchesIn60s);
    EXPECT_EQ(f.count("activeLatency Auto"), 6);
    EXPECT_TRUE(f.log.contains("stage=automaticRouteHealth success attemptsMax=8"));
    f.model->stopTelemetryPolling();
  }
}

TEST(TelemetryPolling, ADemandThatDoesNotChangeTheFlagsLeavesThePollingTaskAlone) {
  Telemetry f;
  f.t().setTelemetryDemand(TelemetryDemand::background, "overview");
  f.t().setTelemetryDemand(TelemetryDemand::realtime, "menubar");
  f.scheduler.run_until_idle(1ms);
  EXPECT_EQ(f.count("telemetry"), 2);  // each rise fetches once
  f.t().setTelemetryDemand(TelemetryDemand::realtime, "connections");
  f.t().setTelemetryDemand(TelemetryDemand::none, "menubar");
  EXPECT_TRUE(f.t().isRealtimeTelemetryPreferred());
  f.scheduler.advance(2999ms);
  EXPECT_EQ(f.count("telemetry"), 2);
  f.scheduler.advance(1ms);
  EXPECT_EQ(f.count("telemetry"), 3);  // the task kept its schedule
  // Down to background: no extra fetch, ten seconds apart.
  f.t().setTelemetryDemand(TelemetryDemand::none, "connections");
  EXPECT_EQ(f.t().pollingCadence(), TelemetryCadence::background);
  f.scheduler.advance(10s);
  EXPECT_EQ(f.count("telemetry"), 4);
}

TEST(TelemetryPolling, TheTrayPanelAsksForRealtimeWhileShownAndForNothingOnceHidden) {
  Telemetry f;
  f.t().setTelemetryDemand(TelemetryDemand::background, "overview");
  MenuBarPresence panel(f.t());
  panel.setMenuVisible(true);
  EXPECT_TRUE(panel.isMenuVisible());
  EXPECT_TRUE(f.t().isRealtimeTelemetryPreferred());
  EXPECT_EQ(f.t().pollingCadence(), TelemetryCadence::realtime);
  panel.setMenuVisible(true);  // a repeated report changes nothing
  EXPECT_EQ(f.t().pollingCadence(), TelemetryCadence::realtime);
  panel.setMenuVisible(false);
  EXPECT_FALSE(panel.isMenuVisible());
  EXPECT_FALSE(f.t().isRealtimeTelemetryPreferred());
  // The panel never leaves a background demand behind: the page's stays.
  EXPECT_EQ(f.t().pollingCadence(), TelemetryCadence::background);
  f.t().setTelemetryDemand(TelemetryDemand::none, "overview");
  EXPECT_EQ(f.t().pollingCadence(), TelemetryCadence::idle);
}

TEST(RouteHealth, TheWakeGraceSuppressesTheRecoveryPolicyAndLaterFailuresReconnect) {
  Telemetry f;
  f.watch_route("Auto");
  f.engine.delays.clear();  // the route stops carrying traffic
  f.t().handleRuntimeEnvironmentEvent(Event::systemDidWake);
  f.model->stopTelemetryPolling();  // the passes run by hand below
  // Two exhausted passes inside the grace period: counted, never acted on.
  f.run(f.t().runAutomaticRouteHealth());
  f.run(f.t().runAutomaticRouteHealth());
  auto& counts = f.model->selection().automaticRouteFailureCounts();
  EXPECT_EQ(counts.at("Auto"), 2);
  EXPECT_TRUE(f.model->isAutomaticRouteRecovering);
  EXPECT_TRUE(f.log.contains("stage=automaticRouteHealth transientFailureInGracePeriod consecutive=2"));
  EXPECT_FALSE(f.log.contains("degraded action"));
  EXPECT_EQ(f.count("activeLatency Auto"), 16);  // eight attempts a pass

  // Outside the grace period (and the network settled) the policy
  // reconnects the provider.
  const int stops = f.transparentSession->stops;
  f.scheduler.advance(40s);
  f.run(f.t().runAutomaticRouteHealth());
  EXPECT_TRUE(f.log.contains("stage=automaticRouteHealth failed consecutive=3"));
  EXPECT_TRUE(f.log.contains("stage=automaticRouteHealth degraded action=reconnectProvider"));
  EXPECT_GT(f.transparentSession->stops, stops);
  EXPECT_TRUE(f.t().lastNetworkRecoveryReconnectAt().has_value());
}

// A watched "select" group "Pick" (A, B) whose member the application
// picks, beside an automatic group "Kid" (K1 to K3). Pick's probe answers
// for both members, so it never passes and each pass reaches a recovery
// step; the passes run by hand.
struct Recovery : Telemetry {
  int switches = 0;

  Recovery() {
    model->stopTelemetryPolling();
    kit::ProfileConfigurationSummary summary;
    summary.proxyGroups = {{0, "Pick", "select", 2, {"A", "B"}, {}}, {1, "Kid", "url-test", 3, {"K1", "K2", "K3"}, {}}};
    model->setActiveProfileSummary(summary);
    engine.groups = {{"Pick", {"A", {"A", "B"}}}, {"Kid", {"K1", {"K1", "K2", "K3"}}}};
    engine.delays.clear();
    model->routeState().modes["Pick"] = kit::ProxySelectionMode::fastest;
    model->routeState().selections["Pick"] = engine.groups["Pick"];
    watch_route("Pick");
    QObject::connect(model.get(), &TunnelManager::proxySwitched, [this] { ++switches; });
  }
  void pass() { run(t().runAutomaticRouteHealth()); }
  // Where the first line holding `text` was logged; -1 when none was.
  int line(std::string_view text) const {
    for (std::size_t i = 0; i < log.records.size(); ++i)
      if (log.records[i].message.find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
};

// The explicit reselection of a group without a child group: a change of
// member is an automatic switch away from an unresponsive member, and
// only a member that was left, and is a route candidate, has its
// connections closed (after the switch line), and only with the setting on.
TEST(RouteRecovery, AReselectionRecordsAChangeOfMemberAndClosesWhatRanThroughTheOneLeft) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::map<std::string, std::uint32_t> delays;
    bool closesOnSwitch;
    std::optional<kit::ProxySwitchEvent> event;  // group, from, to are checked
    std::vector<kit::ConnectionCloseRequest> closes;
  };
  const auto away = [](std::string from, std::string to) {
    return kit::ProxySwitchEvent{kit::ProxySwitchEvent::Kind::switchedAway, "Pick", std::move(from), std::move(to), {}};
  };
  for (const auto& c : {
           Case{"already on the member that answers", "A", {{"A", 30}}, true, std::nullopt, {}},
           Case{"none selected before", std::nullopt, {{"A", 30}}, true, away("", "A"), {}},
           Case{"A to B, setting off", "A", {{"B", 20}}, false, away("A", "B"), {}},
           Case{"A to B, setting on", "A", {{"B", 20}}, true, away("A", "B"), {kit::ConnectionCloseRequest::proxy("A")}},
       }) {
    SCOPED_TRACE(c.name);
    Recovery f;
    f.engine.delays = c.delays;
    f.engine.groups["Pick"].selected = c.before;
    f.model->routeState().selections["Pick"].selected = c.before;
    f.model->setClosesConnectionsOnProxySwitch(c.closesOnSwitch);
    f.model->selection().setProxySelectionMessage("Pick", "No proxy node in this group passed the automatic connection check.");
    f.pass();

    EXPECT_TRUE(f.log.contains("stage=automaticRouteHealth explicitReselection success"));
    EXPECT_FALSE(f.log.contains("recoveryScan unavailable"));
    EXPECT_FALSE(f.model->routeState().messages.count("Pick"));
    EXPECT_EQ(f.count("snapshot Pick"), 1);  // one step a pass
    EXPECT_EQ(f.model->routeState().selectedMember("Pick"), c.event ? c.event->to : c.before);
    const auto events = f.model->routeState().switchLog.events();
    ASSERT_EQ(events.size(), c.event ? 1u : 0u);
    EXPECT_EQ(f.switches, c.event ? 1 : 0);
    if (c.event) {
      EXPECT_EQ(events[0].kind, c.event->kind);
      EXPECT_EQ(events[0].group, c.event->group);
      EXPECT_EQ(events[0].from, c.event->from);
      EXPECT_EQ(events[0].to, c.event->to);
    }
    EXPECT_EQ(f.log.contains("stage=automaticSwitch reason=unresponsive"), c.event.has_value());
    EXPECT_EQ(f.engine.closes, c.closes);
    if (!c.closes.empty()) EXPECT_LT(f.line("stage=automaticSwitch reason=unresponsive"), f.line("stage=closeConnections closed=3"));
  }
}

// A reselection that finds no member, or no group to reselect, ends in the
// one failure line and changes nothing; the next pass tries again.
TEST(RouteRecovery, AReselectionThatCannotSelectOnlyLogsTheFailure) {
  {
    Recovery f;  // nobody answers
    f.model->selection().setProxySelectionMessage("Pick", "kept");
    f.pass();
    EXPECT_TRUE(f.log.contains("stage=automaticRouteHealth recoveryScan unavailable"));
    EXPECT_FALSE(f.log.contains("explicitReselection success"));
    EXPECT_EQ(f.model->routeState().messages.at("Pick"), "kept");
    EXPECT_EQ(f.model->routeState().selectedMember("Pick"), "A");
    EXPECT_TRUE(f.model->routeState().switchLog.events().empty());
    EXPECT_TRUE(f.engine.closes.empty());
    // One step a pass, counted by its measurement: the connection's own
    // read of what the engine has chosen (a snapshot of every group the
    // model has not read) may land during either pass.
    EXPECT_EQ(f.count("latency Pick"), 1);
    f.pass();
    EXPECT_EQ(f.count("latency Pick"), 2);
  }
  {
    Recovery f;  // the active profile has no such group
    f.engine.groups["Gone"] = {"A", {"A", "B"}};
    f.model->routeState().modes["Gone"] = kit::ProxySelectionMode::fastest;
    f.model->selection().automaticReadinessGroupNames() = {"Gone"};
    f.pass();
    EXPECT_TRUE(f.log.contains("stage=automaticRouteHealth recoveryScan unavailable"));
    EXPECT_EQ(f.count("snapshot Gone"), 0);
    EXPECT_EQ(f.count("latency Gone"), 0);
  }
}

// A child group wins over the reselection, whether or not the application
// picks the group's member; a group with neither gets no step.
TEST(RouteRecovery, AChildGroupIsMeasuredAgainAndOnlyFiguresThatAnswerAreKept) {
  for (bool automatic : {true, false}) {
    SCOPED_TRACE(automatic ? "automatic group" : "manual group");
    Recovery f;
    if (!automatic) f.model->routeState().modes.erase("Pick");
    f.model->selection().automaticReadinessChildGroups()["Pick"] = "Kid";
    f.engine.delays = {{"K1", 10}, {"K2", 20}};
    f.pass();
    EXPECT_TRUE(f.log.contains("stage=automaticRouteHealth childRescan responsive=2"));
    EXPECT_FALSE(f.log.contains("recoveryScan unavailable"));
    ASSERT_TRUE(f.model->latency().proxyLatencies().count("Kid"));
    EXPECT_EQ(f.model->latency().proxyLatencies().at("Kid").results.size(), 3u);
    EXPECT_EQ(f.count("latency Kid"), 1);
    EXPECT_EQ(f.count("snapshot Pick"), 0);
    f.pass();  // the step is once a pass, not once for ever
    EXPECT_EQ(f.count("latency Kid"), 2);
  }
  {
    Recovery f;  // nobody in the child answers
    f.model->selection().automaticReadinessChildGroups()["Pick"] = "Kid";
    f.pass();
    EXPECT_TRUE(f.log.contains("stage=automaticRouteHealth recoveryScan unavailable"));
    EXPECT_FALSE(f.log.contains("childRescan"));
    EXPECT_FALSE(f.model->latency().proxyLatencies().count("Kid"));
    EXPECT_EQ(f.count("snapshot Pick"), 0);
  }
  {
    Recovery f;  // neither automatic nor with a child group
    f.model->routeState().modes.erase("Pick");
    f.pass();
    EXPECT_EQ(f.count("activeLatency Pick"), 8);
    EXPECT_EQ(f.count("latency Kid") + f.count("snapshot Pick"), 0);
    EXPECT_FALSE(f.log.contains("recoveryScan unavailable"));
    EXPECT_TRUE(f.log.contains("stage=automaticRouteHealth failed consecutive=1"));
  }
}

TEST(RuntimeEnvironment, SleepWakeAndPathChangesAreDiagnosticEventsEvenWhileAsleep) {
  Telemetry f;
  for (auto event : {Event::systemWillSleep, Event::networkPathChanged, Event::systemDidWake, Event::networkPathChanged})
    f.t().handleRuntimeEnvironmentEvent(event);
  EXPECT_TRUE(f.log.contains("stage=handleRuntimeEnvironmentEvent networkPathChanged ignored while sleeping"));
  std::vector<kit::DiagnosticEventCode> codes;
  for (const auto& e : f.model->diagnosticEvents().events()) codes.push_back(e.code);
  using Code = kit::DiagnosticEventCode;
  const std::vector<Code> expected{Code::systemSleep, Code::networkPathChanged, Code::systemWake,
                                   Code::networkPathChanged};
  ASSERT_GE(codes.size(), expected.size());
  EXPECT_EQ(std::vector<Code>(codes.end() - 4, codes.end()), expected);
}

TEST(RouteHealth, ThreeUnansweredMessagesLeadToTheReconnect) {
  Telemetry f;
  f.transparentSession->responder = nullptr;  // nothing answers
  f.t().setTelemetryDemand(TelemetryDemand::realtime, "menubar");
  const int stops = f.transparentSession->stops;
  f.scheduler.advance(10s);  // the immediate fetch times out: one
  EXPECT_EQ(f.model->consecutiveProviderUnresponsiveCount(), 1);
  EXPECT_FALSE(f.log.contains("reason=unresponsiveProvider"));
  f.scheduler.advance(16s);  // the loop's fetches at 3 s and 16 s time out in turn
  EXPECT_TRUE(f.log.contains("stage=providerMessage degraded action=reconnectProvider reason=unresponsiveProvider"));
  EXPECT_GT(f.transparentSession->stops, stops);
}

TEST(TrafficStatistics, TheLedgerCountsPerDayAppAndNodeAndSavesAtMostOnceAMinute) {
  Telemetry f;
  f.model->statistics().attachStore(kit::TrafficStatisticsStore::applicationSupport(
      kit::AppGroupRoot::open(f.dir.path() / "group").value()));
  f.model->setTrafficStatisticsEnabled(true);
  f.model->stopTelemetryPolling();  // the test hands in the snapshots itself
  auto& s = f.model->statistics();
  kit::ConnectionTelemetry c;
  c.destination = "example.com";
  c.destinationPort = 443;
  c.startedAtUnixMilliseconds = kit::unix_ms(f.scheduler.wall_now()) + 1;
  c.chain = "Proxy → Node A";
  c.sourceSigningIdentifier = "org.example.browser";
  auto sample = [&](std::uint64_t up, std::uint64_t down, Duration later) {
    f.scheduler.advance(later);
    c.uploadBytes = up;
    c.downloadBytes = down;
    kit::NetworkTelemetrySnapshot snapshot;
    snapshot.connections = {c};
    f.t().applyTelemetrySnapshot(snapshot);
  };
  sample(100, 1000, 1s);
  EXPECT_EQ(s.savesStarted(), 1);
  sample(150, 1500, 30s);
  sample(150, 1500, 20s);  // nothing new: nothing counted
  EXPECT_EQ(s.savesStarted(), 1);
  sample(200, 2000, 10s);  // 61 s after the first save
  EXPECT_EQ(s.savesStarted(), 2);

  const auto day = kit::TrafficStatisticsLedger::dayKey(f.scheduler.wall_now(), s.calendar);
  const auto& counted = s.ledger().days.at(day);
  EXPECT_EQ(counted.total, (kit::TrafficVolume{200, 2000}));
  EXPECT_EQ(counted.apps.at("org.example.browser"), (kit::TrafficVolume{200, 2000}));
  EXPECT_EQ(counted.nodes.at("Node A"), (kit::TrafficVolume{200, 2000}));

  // Stopping saves at once; the file holds what was counted.
  sample(300, 3000, 1s);
  f.model->stopTelemetryPolling();
  EXPECT_EQ(s.savesStarted(), 3);
  s.writer()->flush();
  auto stored = kit::TrafficStatisticsStore::applicationSupport(
                    kit::AppGroupRoot::open(f.dir.path() / "group").value())
                    .loadResult();
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->days.at(day).total, (kit::TrafficVolume{300, 3000}));
}

TEST(TrafficHistory, OneSamplePerWholeSecondWithinThirtySeconds) {
  auto at = [](std::int64_t ms) { return kit::date_from_unix_ms(ms); };
  {
    TrafficHistory h;
    h.append(1, 2, at(13'100));
    h.append(3, 4, at(13'500));  // same whole second: the later reading wins
    ASSERT_EQ(h.samples().size(), 1u);
    EXPECT_EQ(h.samples()[0], (TrafficHistory::Sample{at(13'500), 3, 4}));
    h.append(5, 6, at(13'990));
    EXPECT_EQ(h.samples().size(), 1u);
    h.append(7, 8, at(14'000));
    EXPECT_EQ(h.samples().size(), 2u);
    h.append(0, 0, at(12'900));  // the clock went back: the new reading alone
    EXPECT_EQ(h.samples(), (std::vector<TrafficHistory::Sample>{{at(12'900), 0, 0}}));
  }
  {
    // The 30 s bound stays, a millisecond more goes.
    TrafficHistory h;
    h.append(1, 1, at(100'000));
    h.append(2, 2, at(100'001 + 1000));
    h.append(3, 3, at(130'000));
    EXPECT_EQ(h.samples().size(), 3u);
    h.append(4, 4, at(130'001));
    EXPECT_EQ(h.samples().size(), 2u);
    EXPECT_TRUE(h.samples(at(0)).empty());
    EXPECT_EQ(h.samples(at(130'001)).size(), 2u);  // a sample at the moment is age 0
  }
  {
    TrafficHistory h;
    EXPECT_TRUE(h.samples(at(5)).empty());
    for (int second = 0; second < 60; ++second) h.append(second, 0, at(1'000'000 + second * 1000));
    ASSERT_EQ(h.samples().size(), 31u);
    EXPECT_EQ(h.samples().front().download, 29);
    // The window the live graphs read: 3 s before the latest append.
    const auto window = h.samples(at(1'000'000 + 56 * 1000));
    ASSERT_EQ(window.size(), 28u);
    EXPECT_EQ(window.front().download, 29);
    EXPECT_EQ(window.back().download, 56);
  }
}

TEST(TelemetrySnapshot, AppliedToTheHistoryTheMenuBarAndTheLeavesOfAutomaticGroups) {
  // Declared before the fixture: the model still sets the menu-bar rates
  // when it stops polling at its destruction.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rates;
  int leafPublications = 0;
  Telemetry f;
  f.model->stopTelemetryPolling();
  f.t().menuBarRates = [&](std::uint64_t up, std::uint64_t down) { rates.emplace_back(up, down); };
  QObject::connect(&f.model->selection(), &ProxySelectionModel::automaticGroupLeavesChanged,
                   [&] { ++leafPublications; });
  auto snapshot = [](std::vector<std::string> chains) {
    kit::NetworkTelemetrySnapshot s;
    s.uploadRate = 10;
    s.downloadRate = 20;
    for (auto& chain : chains) {
      s.connections.emplace_back();
      s.connections.back().chain = std::move(chain);
    }
    return s;
  };
  f.t().applyTelemetrySnapshot(snapshot({"Proxy \u2192 B", "Proxy \u2192 Auto \u2192 A"}));
  EXPECT_EQ(f.model->selection().automaticGroupLeaves(), (std::map<std::string, std::string>{{"Auto", "A"}}));
  ASSERT_EQ(f.t().history().samples().size(), 1u);
  EXPECT_EQ(f.t().history().samples()[0].download, 20);
  EXPECT_EQ(rates.back(), (std::pair<std::uint64_t, std::uint64_t>{10, 20}));
  // The same content again: one sample in the second, no new publication.
  f.t().applyTelemetrySnapshot(snapshot({"Proxy -> Auto -> A"}));
  EXPECT_EQ(leafPublications, 1);
  EXPECT_EQ(f.t().history().samples().size(), 1u);
  // No connection through the automatic group: its entry goes.
  f.scheduler.advance(1s);
  f.t().applyTelemetrySnapshot(snapshot({"DIRECT"}));
  EXPECT_TRUE(f.model->selection().automaticGroupLeaves().empty());
  EXPECT_EQ(leafPublications, 2);
  EXPECT_EQ(f.t().history().samples().size(), 2u);
  // Polling stops: the menu bar shows zeros; the provider's reset empties
  // the history and the snapshot.
  f.model->stopTelemetryPolling();
  EXPECT_EQ(rates.back(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  f.model->resetRuntimeProxyState();
  EXPECT_TRUE(f.t().history().samples().empty());
  EXPECT_TRUE(f.t().snapshot().connections.empty());
  EXPECT_EQ(TelemetryModel::leafThroughGroup("Auto", {"Auto"}), std::nullopt);
}

// Every view reads one rate: the growth of the engine's counters between
// two polls, so slow or short transfers that fall between the engine's
// one-second readings still show, and the rates agree with the totals.
TEST(TelemetrySnapshot, RatesAreTheCountersGrowthBetweenPolls) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rates;
  Telemetry f;
  f.model->stopTelemetryPolling();
  f.t().menuBarRates = [&](std::uint64_t up, std::uint64_t down) { rates.emplace_back(up, down); };
  auto snapshot = [](std::uint64_t rate, std::uint64_t upTotal, std::uint64_t downTotal) {
    kit::NetworkTelemetrySnapshot s;
    s.uploadRate = rate;
    s.downloadRate = rate;
    s.uploadTotal = upTotal;
    s.downloadTotal = downTotal;
    return s;
  };
  struct Step {
    const char* name;
    Duration after;
    kit::NetworkTelemetrySnapshot snapshot;
    std::uint64_t up, down;
  };
  for (const auto& step : {
           Step{"the first snapshot keeps the engine's rate", 0s, snapshot(7, 1000, 1000), 7, 7},
           Step{"3 s later: the growth over 3 s", 3s, snapshot(0, 4000, 3 * 1048576 + 1000), 1000, 1048576},
           Step{"no growth reads 0 whatever the last second held", 3s, snapshot(5, 4000, 3 * 1048576 + 1000), 0, 0},
           Step{"a second poll within the second keeps the engine's rate", 100ms, snapshot(9, 4100, 3 * 1048576 + 1100), 9, 9},
           Step{"counters that went down: a new engine", 3s, snapshot(11, 10, 10), 11, 11},
           Step{"a minute apart: the engine's rate", 60s, snapshot(12, 70000, 70000), 12, 12},
       }) {
    SCOPED_TRACE(step.name);
    f.scheduler.advance(step.after);
    f.t().applyTelemetrySnapshot(step.snapshot);
    EXPECT_EQ(f.t().snapshot().uploadRate, step.up);
    EXPECT_EQ(f.t().snapshot().downloadRate, step.down);
    EXPECT_EQ(rates.back(), (std::pair<std::uint64_t, std::uint64_t>{step.up, step.down}));
    EXPECT_EQ(f.t().history().samples().back().download, static_cast<double>(step.down));
  }
  // A stopped poll starts afresh: the next snapshot has nothing to compare with.
  f.model->stopTelemetryPolling();
  f.scheduler.advance(3s);
  f.t().applyTelemetrySnapshot(snapshot(13, 80000, 80000));
  EXPECT_EQ(f.t().snapshot().downloadRate, 13u);
}

TEST(TelemetrySchedule, StepsMergeWhenBothFallDue) {
  TelemetryPollingSchedule realtime(3, 10);
  std::vector<TelemetryPollingSchedule::Step> steps;
  for (int i = 0; i < 5; ++i) steps.push_back(realtime.next());
  EXPECT_EQ(steps[0], (TelemetryPollingSchedule::Step{3, true, false}));
  EXPECT_EQ(steps[3], (TelemetryPollingSchedule::Step{1, false, true}));  // 10 s
  EXPECT_EQ(steps[4], (TelemetryPollingSchedule::Step{2, true, false}));  // 12 s
  TelemetryPollingSchedule background(10, 10);
  EXPECT_EQ(background.next(), (TelemetryPollingSchedule::Step{10, true, true}));
  TelemetryPollingSchedule idle(std::nullopt, 10);
  EXPECT_EQ(idle.next(), (TelemetryPollingSchedule::Step{10, false, true}));
}

}  // namespace
}  // namespace app
