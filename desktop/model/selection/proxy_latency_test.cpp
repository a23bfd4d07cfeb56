#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "desktop/model/selection/fake_engine.h"
#include "desktop/model/selection/proxy_latency_model.h"
#include "desktop/model/selection/proxy_selection_model.h"
#include "desktop/model/selection/proxy_view_values.h"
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

  explicit Latency(int count, std::uint16_t port = 9, bool connected = false, bool testsOnOpen = false) {
    if (testsOnOpen) (void)defaults.set("testsLatencyWhenProxiesOpen", kit::DefaultsValue(true));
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
    if (connected) {
      connect();
      // The connect reads the choice of each group nobody read yet; the
      // tests count the messages that follow.
      while (!transparentSession->pending.empty()) {
        transparentSession->reply_oldest(
            kit::ProxySelectionProviderMessageCodec::encode(FakeEngine::Response{FakeEngine::Response::SelectionState{engine.groups["Big"]}})
                .value());
        scheduler.run_until_idle();
      }
      transparentSession->sent = 0;
    }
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
  f.l().tcpProbe = [](std::string, std::uint16_t, std::uint32_t, bool) -> Task<TcpProbeResult> {
    co_return TcpProbeResult{7u};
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
                       bool exclude) -> Task<TcpProbeResult> {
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

  // A closed port is a refusal, not a timeout; DIRECT and REJECT need no
  // probe.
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
  EXPECT_EQ(gone, M::refused());
  EXPECT_EQ(direct, M::reachable(5));
  EXPECT_EQ(reject, M::unreachable());
  EXPECT_EQ(kit::ProfileNamedEndpointInspector::inspect(f.model->activeProfile()->yaml).at("N0"),
            (kit::NamedEndpoint{"127.0.0.1", listener.port}));
}

// A node test of a closed port reaches the views as a refusal: the
// published result, the proxies page's figure and the text.
TEST(LatencyRuns, AClosedPortIsShownAsARefusal) {
  int closedPort;
  {
    LoopbackListener gone;
    closedPort = gone.port;
  }
  Latency f(2, static_cast<std::uint16_t>(closedPort));
  f.l().testLatency("N0", "Big").detach();
  for (int i = 0; i < 200 && !f.l().memberLatencyRequests().empty(); ++i) {
    f.scheduler.wait_for_posted(std::chrono::milliseconds(100));
    f.scheduler.run_pending();
  }
  ASSERT_TRUE(f.l().memberLatencyRequests().empty());
  EXPECT_EQ(f.l().latencyIndex().measurement("N0", "Big"), M::refused());
  EXPECT_EQ(f.l().proxyLatencies().at("Big"), (kit::ProxyLatencyState{{{"N0", std::nullopt, true}}}));
  EXPECT_TRUE(f.log.contains("stage=proxyLatency memberSuccess group=Big member=N0 delay=refused"));
  EXPECT_EQ(kit::ProxyLatencyReading::resolve("N0", f.l().proxyLatencies().at("Big"), false).kind,
            kit::ProxyLatencyReading::Kind::refused);
  EXPECT_EQ((ProxyLatencyStatus{ProxyLatencyStatus::Kind::refused, 0}).displayText(), "Refused");
}

// While connected the engine measures and names no reason for a failure:
// a member whose server refuses a TCP connect shows as refused, one whose
// server accepts it (the engine still got nothing through) as timed out.
TEST(LatencyRuns, AMemberTheEngineCannotReachIsRefusedWhenItsPortIsClosed) {
  LoopbackListener listener;
  int closedPort;
  {
    LoopbackListener gone;
    closedPort = gone.port;
  }
  for (const int port : {closedPort, static_cast<int>(listener.port)}) {
    const bool closed = port == closedPort;
    SCOPED_TRACE(closed ? "closed port" : "listening port");
    Latency f(2, static_cast<std::uint16_t>(port), true);
    f.model->stopTelemetryPolling();
    // The engine answers for each member, with no delay: nothing gets
    // through it.
    for (const auto& m : f.members) f.engine.groups[m] = {m, {m}};
    f.engine.delays.clear();
    f.engine.attach(*f.transparentSession);
    f.l().testLatency("Big").detach();
    for (int i = 0; i < 200 && f.l().isTestingLatency("Big", std::nullopt); ++i) {
      f.scheduler.wait_for_posted(std::chrono::milliseconds(100));
      f.scheduler.run_pending();
    }
    ASSERT_FALSE(f.l().isTestingLatency("Big", std::nullopt));
    const M expected = closed ? M::refused() : M::unreachable();
    EXPECT_EQ(f.l().latencyIndex().measurement("N0", "Big"), expected);
    EXPECT_EQ(f.l().latencyIndex().measurement("N1", "Big"), expected);
    EXPECT_TRUE(f.log.contains("stage=proxyLatency success results=2 responsive=0"));
  }
}

// Every check of a group asks the engine for the group's own URL, names it
// when no node answers, and a node whose server port is closed reads
// refused whether a latency test or an automatic choice found it failing.
TEST(LatencyRuns, ChecksRequestTheGroupsURLAndAClosedPortReadsRefusedOnEveryPath) {
  int closedPort;
  {
    LoopbackListener gone;
    closedPort = gone.port;
  }
  Latency f(2, static_cast<std::uint16_t>(closedPort), true);
  f.model->stopTelemetryPolling();
  auto profile = *f.model->activeProfile();
  const std::string url = "http://127.0.0.1:9/group-check";
  profile.yaml += "proxy-groups:\n  - {name: Big, type: select, proxies: [N0, N1, DIRECT], url: '" + url + "'}\n";
  f.model->setActiveProfile(profile);
  // DIRECT is recorded without a check; before the message it is asked.
  auto summary = *f.model->activeProfileSummary();
  summary.proxyGroups[0].members.push_back("DIRECT");
  summary.proxyGroups[0].memberCount = 3;
  f.model->setActiveProfileSummary(summary);
  // Each node answers for itself, without a delay.
  f.engine.delays.clear();
  for (const auto& m : f.members) f.engine.groups[m] = {m, {m}};
  f.engine.attach(*f.transparentSession);
  auto run_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 300 && !done(); ++i) {
      f.scheduler.wait_for_posted(std::chrono::milliseconds(100));
      f.scheduler.run_pending();
    }
    return done();
  };
  int probes = 0;
  auto real = f.l().tcpProbe;
  f.l().tcpProbe = [&](std::string host, std::uint16_t port, std::uint32_t deadline, bool exclude) -> Task<TcpProbeResult> {
    auto found = co_await real(std::move(host), port, deadline, exclude);
    ++probes;
    co_return found;
  };
  auto kind = [&](const std::string& member) {
    auto m = f.l().latencyIndex().measurement(member, "Big");
    return m ? std::optional<M::Kind>(m->kind) : std::nullopt;
  };

  f.l().testLatency("Big").detach();
  ASSERT_TRUE(run_until([&] { return !f.l().isTestingLatency("Big", std::nullopt); }));
  std::vector<std::string> asked;
  for (const auto& request : f.engine.requests) {
    if (auto* active = std::get_if<FakeEngine::Request::ActiveLatency>(&request.kind)) asked.push_back(active->url);
  }
  // The two nodes, then DIRECT, which this engine does not get through either.
  EXPECT_EQ(asked, (std::vector<std::string>{url, url, url}));
  EXPECT_EQ(f.l().proxyLatencies().at("Big").results.size(), 3u);
  EXPECT_EQ(kind("N0"), M::Kind::refused);
  EXPECT_EQ(kind("N1"), M::Kind::refused);
  EXPECT_EQ(f.model->selection().proxySelectionMessages().at("Big"),
            "No node answered " + url +
                ". Check that the nodes can reach this address, or give the group another test URL.");

  // The same nodes failing in a whole answer of the engine (an automatic
  // choice): timed out at first, refused once their servers were asked.
  f.l().recordLatencyMeasurements(kit::ProxyLatencyState{{{"N0", std::nullopt}, {"N1", std::nullopt}}}, "Big");
  EXPECT_EQ(kind("N0"), M::Kind::unreachable);
  EXPECT_TRUE(run_until([&] { return kind("N0") == M::Kind::refused && kind("N1") == M::Kind::refused; }));
  // A node that answers meanwhile keeps its figure.
  const int before = probes;
  f.l().recordLatencyMeasurements(kit::ProxyLatencyState{{{"N0", std::nullopt}}}, "Big");
  f.l().recordLatencyMeasurements(kit::ProxyLatencyState{{{"N0", 25}}}, "Big");
  EXPECT_TRUE(run_until([&] { return probes == before + 1; }));
  f.scheduler.run_pending();
  EXPECT_EQ(f.l().proxyLatencies().at("Big").results.front(), (kit::ProxyLatencyResult{"N0", 25}));
}

// Switching a node records the engine's answer for that node; a node test
// measures one node. Neither may take the other nodes' figures away.
TEST(LatencyPublication, AnAnswerForOneNodeKeepsTheOtherNodesFigures) {
  Latency f(3);
  auto token = f.l().prepareLatencyIndex();
  for (int i = 0; i < 3; ++i) f.l().recordLatencyMeasurement(f.members[i], M::reachable(20 + i), token, true);
  ASSERT_EQ(f.l().proxyLatencies().at("Big").results.size(), 3u);

  // What a hot switch to N1 hands over: the switched node's delay only.
  f.l().recordLatencyMeasurements(kit::ProxyLatencyState{{{"N1", 42}}}, "Big");
  EXPECT_EQ(f.l().proxyLatencies().at("Big"), (kit::ProxyLatencyState{{{"N0", 20}, {"N1", 42}, {"N2", 22}}}));

  // A node test clears its own figure only.
  f.l().tcpProbe = [](std::string, std::uint16_t, std::uint32_t, bool) -> Task<TcpProbeResult> {
    co_return TcpProbeResult{9u};
  };
  f.run(f.l().testLatency("N2", "Big"));
  EXPECT_EQ(f.l().proxyLatencies().at("Big"), (kit::ProxyLatencyState{{{"N0", 20}, {"N1", 42}, {"N2", 9}}}));
}

TEST(LatencyOnOpen, TheProxiesPageTestsAGroupAtMostOnceAMinuteWhileConnected) {
  const auto t0 = kit::date_from_unix_ms(1'900'000'000'000);
  {
    Latency off(2, 9, true);  // the preference is off
    off.model->stopTelemetryPolling();
    const int before = off.transparentSession->sent;
    off.run(off.l().testLatencyOnProxiesOpenIfNeeded("Big", t0));
    EXPECT_EQ(off.transparentSession->sent, before);
  }
  Latency f(2, 9, true, true);
  f.model->stopTelemetryPolling();  // its messages would mix with the counted ones
  f.engine.attach(*f.transparentSession);
  // The engine knows no member: each test ends in reachability probes,
  // answered at once here.
  f.l().tcpProbe = [](std::string, std::uint16_t, std::uint32_t, bool) -> Task<TcpProbeResult> {
    co_return TcpProbeResult{7u};
  };
  auto runs = [&f] { return f.transparentSession->sent; };
  auto open = [&f](kit::Date at) { f.run(f.l().testLatencyOnProxiesOpenIfNeeded("Big", at)); };
  const int before = runs();
  open(t0);
  const int first = runs();
  EXPECT_GT(first, before);
  open(t0 + 59s);   // within the minute
  open(t0 - 10s);   // a clock before the entry counts as within it too
  EXPECT_EQ(runs(), first);
  open(t0 + 60s);
  EXPECT_GT(runs(), first);
  // A group whose test runs is left alone, and its time stays.
  f.transparentSession->responder = nullptr;
  f.l().testLatency("Big").detach();
  f.scheduler.run_pending();
  const int running = runs();
  open(t0 + 200s);
  EXPECT_EQ(runs(), running);
}

// ----- keeping probes off the tunnel -----

TEST(ReachabilityProbe, TheUplinkIsTheDefaultRouteWithTheLowestMetricThatIsNotATunnel) {
  const std::string heading = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  auto isTunnel = [](std::string_view name) { return name == "tun7"; };
  const std::string table = heading +
                            "tun7\t00000000\t00000000\t0001\t0\t0\t1\t00000000\t0\t0\t0\n"
                            "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                            "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                            "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                            "eth2\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n";  // not up
  EXPECT_EQ(uplink_from_route_table(table, isTunnel), "eth0");
  EXPECT_EQ(uplink_from_route_table(heading + "tun7\t00000000\t00000000\t0001\t0\t0\t1\t00000000\t0\t0\t0\n", isTunnel),
            std::nullopt);
  EXPECT_EQ(uplink_from_route_table("", isTunnel), std::nullopt);
}

// Runs `body` on a thread of its own inside a fresh network namespace
// (namespaces are per thread); false when that is not possible.
bool in_probe_netns(const std::function<void()>& body) {
  bool ok = false;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    ok = true;
    body();
  });
  t.join();
  return ok;
}

int probe_sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The tunnel takes the default route and the peer's own address; the
// uplink is a veth pair to a second namespace where the peer listens. Only
// a probe tied to the uplink reaches it.
TEST(ReachabilityProbeNetns, AProbeTiedToTheUplinkReachesAPeerTheTunnelWouldSwallow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  std::promise<pid_t> peerThread;
  std::promise<bool> linkReady;
  std::promise<std::uint16_t> listening;
  std::promise<void> finished;
  std::thread peer([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      peerThread.set_value(0);
      return;
    }
    peerThread.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    if (!linkReady.get_future().get() || probe_sh("ip addr add 10.77.0.1/24 dev probe1") != 0 ||
        probe_sh("ip link set probe1 up") != 0) {
      listening.set_value(0);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.77.0.1", &a.sin_addr);
    socklen_t size = sizeof a;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), size) == 0 && ::listen(fd, 8) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0;
    listening.set_value(bound ? ntohs(a.sin_port) : 0);
    finished.get_future().wait();
    ::close(fd);
  });
  const pid_t peerID = peerThread.get_future().get();
  std::string skipped;
  std::optional<std::string> uplink;
  TcpProbeResult free, tied;
  const bool ran = peerID != 0 && in_probe_netns([&] {
    const bool links = probe_sh("ip link add probe0 type veth peer name probe1 netns " + std::to_string(peerID)) == 0 &&
                       probe_sh("ip addr add 10.77.0.2/24 dev probe0") == 0 && probe_sh("ip link set probe0 up") == 0 &&
                       probe_sh("ip route add default via 10.77.0.1 dev probe0 metric 100") == 0;
    linkReady.set_value(links);
    const std::uint16_t port = listening.get_future().get();
    if (!links || port == 0) {
      skipped = "veth links unavailable";
      return;
    }
    if (probe_sh("ip tuntap add dev tun7 mode tun") != 0 || probe_sh("ip link set tun7 up") != 0 ||
        probe_sh("ip route add default dev tun7 metric 1") != 0 ||
        probe_sh("ip route add 10.77.0.1/32 dev tun7") != 0) {
      skipped = "tun devices unavailable";
      return;
    }
    uplink = physical_uplink_interface();
    free = tcp_connect_latency("10.77.0.1", port, 50, std::nullopt);  // into the tunnel, where nobody reads
    tied = tcp_connect_latency("10.77.0.1", port, 2000, uplink);
  });
  if (peerID != 0 && !ran) linkReady.set_value(false);
  finished.set_value();
  peer.join();
  if (!ran) GTEST_SKIP() << "network namespaces are not allowed here";
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(uplink, "probe0");
  EXPECT_FALSE(free.milliseconds.has_value());
  EXPECT_FALSE(free.refused);  // nobody answered: a time-out
  ASSERT_TRUE(tied.milliseconds.has_value());
  EXPECT_GE(*tied.milliseconds, 1u);
}

}  // namespace
}  // namespace app
