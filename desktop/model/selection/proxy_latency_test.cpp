#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/model/selection/fake_engine.h"
#include "desktop/model/selection/proxy_latency_model.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/tunnel/model_test_fixture.h"

namespace app {
namespace {

using testing::FakeEngine;
using testing::ModelFixture;
using M = kit::ProxyLatencyMeasurement;

// A loopback listener that never accepts: the kernel completes each
// handshake, which is all a probe waits for.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
  LoopbackListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 128);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackListener() { close(fd); }
};

std::string names(const std::string& prefix, int n, std::vector<std::string>* out = nullptr) {
  std::string yaml;
  for (int i = 0; i < n; ++i) {
    if (out) out->push_back(prefix + std::to_string(i));
    yaml += "  - " + prefix + std::to_string(i) + "\n";
  }
  return yaml;
}

// A model whose profile has one "select" group "Big" of `count` nodes N0..,
// each served at `port` on loopback.
struct Latency : ModelFixture {
  FakeEngine engine;
  std::vector<std::string> members;

  explicit Latency(int count, std::uint16_t port = 9, bool connected = false) {
    make();
    std::string yaml = "proxies:\n";
    names("N", count, &members);
    for (const auto& m : members) {
      yaml += "  - {name: " + m + ", type: socks5, server: 127.0.0.1, port: " + std::to_string(port) + "}\n";
    }
    model->setActiveProfile(kit::ActiveProfile{"Latency", yaml, kit::date_from_unix_ms(1'700'000'000'000),
                                               std::nullopt, std::nullopt, std::nullopt});
    kit::ProfileConfigurationSummary summary;
    summary.proxyGroups = {{0, "Big", "select", count, members, {}}};
    model->setActiveProfileSummary(summary);
    engine.groups["Big"] = {std::nullopt, members};
    for (int i = 0; i < count; ++i) engine.delays[members[i]] = 10 + i;
    if (connected) connect();
  }
  ProxyLatencyModel& l() { return model->latency(); }
  // Answers the oldest message the provider holds.
  void answer_oldest() {
    auto request = kit::ProxySelectionProviderMessageCodec::decodeRequest(transparentSession->pending.front().message);
    auto* active = std::get_if<FakeEngine::Request::ActiveLatency>(&request->kind);
    kit::ProxyLatencyState state;
    state.results.push_back({active->group, engine.delays.at(active->group)});
    FakeEngine::Response response{FakeEngine::Response::LatencyState{state}};
    transparentSession->reply_oldest(kit::ProxySelectionProviderMessageCodec::encode(response).value());
    scheduler.run_pending();
  }
};

TEST(LatencyPublication, UnforcedFlushesWithinAHundredMillisecondsGoOutTogether) {
  Latency f(3);
  auto token = f.l().prepareLatencyIndex();
  f.l().flushLatencyIndex({"Big"}, true);
  ASSERT_EQ(f.l().publications(), 1);
  // The first unforced flush within the interval parks one publication; the
  // next ones only add to it.
  f.scheduler.advance(20ms);
  f.l().recordLatencyMeasurement("N0", M::reachable(5), token, false);
  f.scheduler.advance(10ms);
  f.l().recordLatencyMeasurement("N1", M::reachable(6), token, false);
  f.scheduler.advance(10ms);
  f.l().recordLatencyMeasurement("N2", M::reachable(7), token, false);
  EXPECT_EQ(f.l().publications(), 1);
  EXPECT_TRUE(f.l().proxyLatencies().at("Big").results.empty());
  f.scheduler.advance(79ms);
  EXPECT_EQ(f.l().publications(), 1);
  f.scheduler.advance(1ms);  // 100 ms after the first
  EXPECT_EQ(f.l().publications(), 2);
  EXPECT_EQ(f.l().proxyLatencies().at("Big").results.size(), 3u);
  EXPECT_EQ(f.l().latencyMeasuredAt().at("Big").size(), 3u);

  // A forced flush publishes what waits and the parked one never runs.
  f.scheduler.advance(10ms);
  f.l().recordLatencyMeasurement("N0", M::reachable(9), token, false);
  f.l().recordLatencyMeasurement("N1", M::reachable(9), token, true);
  EXPECT_EQ(f.l().publications(), 3);
  f.scheduler.advance(1s);
  EXPECT_EQ(f.l().publications(), 3);
  EXPECT_EQ(f.scheduler.pending_timers(), 0u);

  // Nothing pending: nothing happens.
  f.l().flushLatencyIndex({}, true);
  EXPECT_EQ(f.l().publications(), 3);
}

TEST(LatencyPublication, FiguresOfAStaleRunAreDroppedAndEngineAnswersPublishAtOnce) {
  Latency f(2);
  auto stale = f.l().prepareLatencyIndex();
  auto profile = *f.model->activeProfile();
  profile.importedAt = kit::date_from_unix_ms(1'800'000'000'000);
  f.model->setActiveProfile(profile);
  f.l().recordLatencyMeasurement("N0", M::reachable(5), stale, true);
  EXPECT_EQ(f.l().publications(), 0);
  EXPECT_FALSE(f.l().latencyIndex().measurement("N0", "Big"));

  // An engine answer: verified figures, no-delay members unreachable, no
  // measurement times.
  f.l().recordLatencyMeasurements(kit::ProxyLatencyState{{{"N0", 42}, {"N1", std::nullopt}}}, "Big");
  EXPECT_EQ(f.l().publications(), 1);
  EXPECT_EQ(f.l().latencyIndex().measurement("N0", "Big"), M::verified(42));
  EXPECT_EQ(f.l().latencyIndex().measurement("N1", "Big"), M::unreachable());
  EXPECT_FALSE(f.l().latencyMeasuredAt().count("Big"));
}

TEST(LatencyRuns, AnEngineRunKeepsEightChecksInFlight) {
  Latency f(10, 9, true);
  f.transparentSession->responder = nullptr;  // replies wait for the test
  f.l().testLatency("Big").detach();
  f.scheduler.run_pending();
  EXPECT_TRUE(f.l().isTestingLatency("Big", "N3"));
  EXPECT_EQ(f.transparentSession->pending.size(), 8u);
  f.answer_oldest();
  EXPECT_EQ(f.transparentSession->pending.size(), 8u);  // the ninth started
  EXPECT_EQ(f.transparentSession->sent, 9);
  while (!f.transparentSession->pending.empty()) f.answer_oldest();
  f.scheduler.run_until_idle();
  EXPECT_EQ(f.transparentSession->sent, 10);
  EXPECT_FALSE(f.l().isTestingLatency("Big", std::nullopt));
  EXPECT_EQ(f.l().proxyLatencies().at("Big").results.size(), 10u);
  EXPECT_EQ(f.l().latencyIndex().measurement("N9", "Big"), M::verified(19));
  EXPECT_TRUE(f.log.contains("stage=proxyLatency success results=10 responsive=10"));
}

TEST(LatencyRuns, AProfileSwitchDuringAnEngineRunCancelsTheRestAndPublishesNothing) {
  Latency f(10, 9, true);
  f.transparentSession->responder = nullptr;
  f.l().testLatency("Big").detach();
  f.scheduler.run_pending();
  auto profile = *f.model->activeProfile();
  profile.name = "Other";
  f.model->setActiveProfile(profile);
  // The engine run ends without a figure, so the reachability run takes
  // over; its figures are dropped as well.
  f.l().tcpProbe = [](std::string, std::uint16_t, std::uint32_t, bool) -> Task<std::optional<std::uint32_t>> {
    co_return 7u;
  };
  f.answer_oldest();
  f.scheduler.run_until_idle();
  EXPECT_EQ(f.transparentSession->sent, 8);  // nothing more started
  EXPECT_FALSE(f.l().isTestingLatency("Big", std::nullopt));
  EXPECT_FALSE(f.log.contains("stage=proxyLatency success"));
  EXPECT_FALSE(f.log.contains("stage=proxyLatency offlineSuccess"));
  EXPECT_FALSE(f.l().proxyLatencies().count("Big"));
}

TEST(LatencyRuns, AReachabilityRunKeepsThirtyTwoProbesInFlightAgainstLoopbackListeners) {
  LoopbackListener listener;
  Latency f(40, listener.port);
  std::size_t inFlight = 0, most = 0;
  auto real = f.l().tcpProbe;
  f.l().tcpProbe = [&](std::string host, std::uint16_t port, std::uint32_t deadline,
                       bool exclude) -> Task<std::optional<std::uint32_t>> {
    most = std::max(most, ++inFlight);
    auto ms = co_await real(std::move(host), port, deadline, exclude);
    --inFlight;
    co_return ms;
  };
  f.l().testLatency("Big").detach();
  for (int i = 0; i < 2000 && f.l().isTestingLatency("Big", std::nullopt); ++i) {
    f.scheduler.wait_for_posted(std::chrono::milliseconds(100));
    f.scheduler.run_pending();
  }
  EXPECT_FALSE(f.l().isTestingLatency("Big", std::nullopt));
  EXPECT_EQ(most, 32u);
  const auto& results = f.l().proxyLatencies().at("Big").results;
  ASSERT_EQ(results.size(), 40u);
  for (const auto& r : results) EXPECT_GE(r.delayMilliseconds.value_or(0), 1u) << r.member;
  EXPECT_FALSE(f.l().latencyIndex().isVerified("N0", "Big"));
  EXPECT_TRUE(f.log.contains("stage=proxyLatency offlineSuccess results=40 responsive=40"));
}

TEST(LatencyRuns, ANodeTestProbesItsServerAndNamesTimeoutsAndBuiltInOutlets) {
  LoopbackListener listener;
  int closedPort;
  {
    LoopbackListener gone;
    closedPort = gone.port;
  }
  Latency f(2, listener.port);
  auto run_until_done = [&] {
    for (int i = 0; i < 200 && !f.l().memberLatencyRequests().empty(); ++i) {
      f.scheduler.wait_for_posted(std::chrono::milliseconds(100));
      f.scheduler.run_pending();
    }
  };
  f.l().testLatency("N1", "Big").detach();
  run_until_done();
  EXPECT_TRUE(f.l().latencyIndex().measurement("N1", "Big")->kind == M::Kind::reachable);

  // A refused connection is a timeout; DIRECT and REJECT need no probe.
  std::map<std::string, kit::NamedEndpoint> table{{"Gone", {"127.0.0.1", static_cast<std::uint16_t>(closedPort)}}};
  std::optional<M> gone, direct, reject;
  auto measure = [&]() -> Task<void> {
    const std::map<std::string, kit::NamedEndpoint> none;
    const std::string goneName = "Gone", directName = "direct", rejectName = "REJECT";
    gone = co_await f.l().reachabilityMeasurement(goneName, table, false);
    direct = co_await f.l().reachabilityMeasurement(directName, none, false);
    reject = co_await f.l().reachabilityMeasurement(rejectName, none, false);
  };
  measure().detach();
  for (int i = 0; i < 50 && !reject; ++i) {
    f.scheduler.wait_for_posted(std::chrono::milliseconds(100));
    f.scheduler.run_pending();
  }
  EXPECT_EQ(gone, M::unreachable());
  EXPECT_EQ(direct, M::reachable(5));
  EXPECT_EQ(reject, M::unreachable());
  EXPECT_EQ(kit::ProfileNamedEndpointInspector::inspect(f.model->activeProfile()->yaml).at("N0"),
            (kit::NamedEndpoint{"127.0.0.1", listener.port}));
}

}  // namespace
}  // namespace app
