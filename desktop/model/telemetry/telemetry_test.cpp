#include <gtest/gtest.h>

#include "desktop/model/selection/fake_engine.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/statistics/traffic_statistics_model.h"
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
