// The transparent-proxy provider on a fake platform: a recording settings
// service, scripted flows, and an engine that records what it was handed.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "kit/codecs/provider_message_codec.h"
#include "kit/codecs/reload_payload.h"
#include "kit/core/testing.h"
#include "transparent-proxy/transparent_proxy_provider.h"

namespace corvane::transparent {
namespace {

using namespace std::chrono_literals;
using Request = kit::ProxySelectionProviderRequest;
using Response = kit::ProxySelectionProviderResponse;
using Failure = kit::ProxySelectionProviderFailure;

// Every log line, safe from any thread.
class Lines {
 public:
  // The sink captures this object, so it must stay in place until the destructor puts the previous
  // sink back. The lock is needed because the provider also logs from its own queue threads while
  // a test reads.
  Lines() {
    previous_ = kit::AppLog::set_sink([this](const kit::LogRecord& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(r.message);
    });
  }
  ~Lines() { kit::AppLog::set_sink(std::move(previous_)); }
  // Returns a copy taken under the lock, so has() and count() can search it without holding up
  // threads that are logging.
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Matches a substring, so a test can stop before a part that varies: "setupUs=" is found
  // whatever number follows it.
  bool has(std::string_view text) const {
    for (const auto& l : all())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts matching lines, not occurrences: a line that holds the text twice adds one.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& l : all()) n += l.find(text) != std::string::npos;
    return n;
  }
  // Lets a test drop the lines of the start, so that its later checks can only match what came
  // after.
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  kit::LogSink previous_;
};

// The state a test shares with the engines the provider creates. An engine is replaced on a reload
// or rebuild, so what must be counted across replacements lives here and not in the engine.
struct EngineScript {
  std::mutex mutex;
  // Raised once per factory call. A test reads it before and after a step: unchanged means the
  // running engine was kept, one more means the runtime was built anew.
  int created = 0;
  std::vector<std::pair<std::string, std::string>> selections;  // across engines, in call order
  std::vector<FlowEndpoint> tcpDestinations;
  std::vector<std::optional<FlowSourceApp>> apps;
  int udpClaims = 0;
  bool refuseFlows = false;
  std::vector<std::uint32_t> resetCalls;
  std::vector<EngineNetworkResetOutcome> resetOutcomes;  // consumed front first; then 0
  // When set, the status that snapshot, latency, telemetry, routing mode and close requests fail
  // with. Selections, flow claims and network resets do not look at it.
  std::optional<std::uint8_t> failQueriesWith;
  std::uint64_t closed = 0;
  std::promise<void> telemetryRelease;
  // A telemetry request waits here. It is a shared future because several requests may wait on the
  // same gate, and a test can put a new one in its place.
  std::shared_future<void> telemetryGate;
  std::string lastProfile;
};

// Answers from the script and writes down what it was handed. It keeps neither the flow's
// components nor the Ended callback, so a claimed flow is over for the fake as soon as the relay
// call returns.
class FakeEngine final : public FlowCoreEngine {
 public:
  explicit FakeEngine(std::shared_ptr<EngineScript> s) : s_(std::move(s)) {}
  bool relayTcp(TcpFlowComponents c, const std::optional<FlowSourceApp>& app, std::uint64_t, Ended) override {
    std::lock_guard lock(s_->mutex);
    // The refusal comes before any recording, so a refused flow leaves no destination or app
    // behind and the list sizes count accepted claims only.
    if (s_->refuseFlows) return false;
    s_->tcpDestinations.push_back(c.destination);
    s_->apps.push_back(app);
    return true;
  }
  bool relayUdp(UdpFlowComponents, const std::optional<FlowSourceApp>& app, std::uint64_t, Ended) override {
    std::lock_guard lock(s_->mutex);
    if (s_->refuseFlows) return false;
    ++s_->udpClaims;
    s_->apps.push_back(app);
    return true;
  }
  kit::Result<void> selectProxy(const std::string& g, const std::string& m) override {
    std::lock_guard lock(s_->mutex);
    // Kept in call order across engines, which lets a test check both the order in which saved
    // selections are restored and whether the GLOBAL default was added after them.
    s_->selections.emplace_back(g, m);
    selected_[g] = m;
    return kit::ok();
  }
  kit::Result<kit::ProxySelectionState> selectorSnapshot(const std::string& g) override {
    // fail() takes the script's mutex and lets it go before returning. It has to be called before
    // the lock below, because std::mutex is not recursive and locking it twice on one thread would
    // deadlock.
    if (auto e = fail()) return *e;
    kit::ProxySelectionState s;
    s.members = {"DIRECT", "relay"};
    std::lock_guard lock(s_->mutex);
    // A group this engine was not told about has no selection. A replacement engine starts empty,
    // so what it reports shows whether the provider restored the selections.
    if (selected_.count(g)) s.selected = selected_[g];
    return s;
  }
  kit::Result<kit::ProxyLatencyState> testLatency(const std::string&, const std::string&, std::uint32_t,
                                                  bool) override {
    if (auto e = fail()) return *e;
    return kit::ProxyLatencyState{{{"DIRECT", 3}}};
  }
  kit::Result<kit::NetworkTelemetrySnapshot> telemetrySnapshot(std::uint16_t) override {
    std::shared_future<void> gate;
    {
      std::lock_guard lock(s_->mutex);
      // The gate is copied under the lock and waited on outside it. Waiting with the mutex held
      // would block other engine calls and also the test that wants to change the script.
      gate = s_->telemetryGate;
    }
    if (gate.valid()) gate.wait();
    if (auto e = fail()) return *e;
    return kit::NetworkTelemetrySnapshot{};
  }
  kit::Result<void> setRoutingMode(kit::RoutingMode) override {
    if (auto e = fail()) return *e;
    return kit::ok();
  }
  kit::Result<std::uint64_t> closeConnections(kit::ByteView) override {
    if (auto e = fail()) return *e;
    // A 64-bit count, wider than the 32-bit count in the provider's answer, so a test can set a
    // value that does not fit.
    return s_->closed;
  }
  EngineNetworkResetOutcome resetNetworkState(std::uint32_t index) override {
    std::lock_guard lock(s_->mutex);
    // The index is recorded before the outcome is chosen, so failed resets count as calls too.
    s_->resetCalls.push_back(index);
    if (s_->resetOutcomes.empty()) return 0;
    // Outcomes are used up from the front. With {2, 3} the first reset returns 2, the next returns
    // 3, and any later one returns 0 because the list is empty.
    auto o = s_->resetOutcomes.front();
    s_->resetOutcomes.erase(s_->resetOutcomes.begin());
    return o;
  }

 private:
  // Turns the scripted status into the engine's error, or gives none when queries should succeed.
  // It locks by itself, so callers must not hold the script's mutex.
  std::optional<kit::Error> fail() {
    std::lock_guard lock(s_->mutex);
    if (s_->failQueriesWith) return flow_core_error(*s_->failQueriesWith);
    return std::nullopt;
  }
  std::shared_ptr<EngineScript> s_;
  // Belongs to one engine, unlike the script's list of selections, and is lost with it.
  std::map<std::string, std::string> selected_;
};

// Stands in for the system's settings service and completes on the caller's thread before apply()
// returns, so a start does not depend on another thread here.
class RecordingSettings final : public ProxySettingsApplier {
 public:
  void apply(const std::optional<TransparentProxyNetworkSettings>& s, Completion completion) override {
    std::optional<kit::Error> error;
    {
      std::lock_guard lock(mutex);
      // Recorded before the failure is decided, so a refused application counts in the list as
      // well.
      applied.push_back(s);
      // The exchange clears the scripted error as it is taken: one application fails and the next
      // succeeds again.
      if (failNext) error = std::exchange(failNext, std::nullopt);
    }
    // Called after the lock is released, because the completion runs provider code that may come
    // back to apply() or let the test read the list.
    completion(std::move(error));
  }
  std::mutex mutex;
  std::vector<std::optional<TransparentProxyNetworkSettings>> applied;
  std::optional<kit::Error> failNext;
};

// What the provider did to a flow. A plain struct, so a test can copy it out before the flow goes
// out of scope.
struct FlowRecord {
  // Zero means the provider decided without asking who owns the flow, which is how the tests show
  // that a stopped provider skips the evaluation.
  int sourceCalls = 0;
  bool closed = false;
  bool componentsTaken = false;
};

class FakeTcpFlow final : public TcpProxyFlow {
 public:
  FakeTcpFlow(FlowSource source, FlowEndpoint destination) : source_(std::move(source)), destination_(destination) {}
  FlowSource source() override {
    ++record.sourceCalls;
    return source_;
  }
  // The single = is meant: it records the close and returns true, so closing succeeds.
  bool claimAndClose() override { return record.closed = true; }
  kit::Result<FlowEndpoint> destination() override { return destination_; }
  kit::Result<TcpFlowComponents> components() override {
    record.componentsTaken = true;
    // The descriptor is empty because FakeEngine reads only the destination. An engine that really
    // relayed data could not use this flow.
    return TcpFlowComponents{UniqueFd(), destination_};
  }
  FlowRecord record;

 private:
  FlowSource source_;
  FlowEndpoint destination_;
};

class FakeUdpFlow final : public UdpProxyFlow {
 public:
  FakeUdpFlow(FlowSource source, std::optional<FlowEndpoint> local) : source_(std::move(source)), local_(local) {}
  FlowSource source() override {
    ++record.sourceCalls;
    return source_;
  }
  bool claimAndClose() override { return record.closed = true; }
  // With no local endpoint the provider logs the source as synthetic; with one it has a real
  // source to use. The constructor argument picks the case.
  kit::Result<std::optional<FlowEndpoint>> localSource() override { return local_; }
  kit::Result<UdpFlowComponents> components(std::size_t datagrams, std::size_t bytes) override {
    // Keeps the limits the provider asked for, so a test can check the staging sizes without
    // sending any datagrams.
    stagedDatagrams = datagrams;
    stagedBytes = bytes;
    record.componentsTaken = true;
    return UdpFlowComponents{nullptr, FlowEndpoint{"0.0.0.0", 1, FlowEndpoint::Transport::udp}};
  }
  FlowRecord record;
  std::size_t stagedDatagrams = 0, stagedBytes = 0;

 private:
  FlowSource source_;
  std::optional<FlowEndpoint> local_;
};

// No rule of the flow test matches this cgroup, so the flow falls through to the default, which is
// to proxy it.
const FlowSource kProxied{4242, "/usr/bin/curl", "/corvane/proxied", ""};
const FlowSource kBypassed{4243, "/usr/bin/curl", "/corvane/direct", ""};
// One level below the /corvane/blocked rule, so a rejection also shows that a cgroup rule covers
// the groups beneath it.
const FlowSource kRejected{4244, "/usr/bin/nc", "/corvane/blocked/inner", ""};

// Two servers are given as addresses and one by name. Only the addresses become exclusions, hence
// the "count=2" in the start log. Their order matters as well: the settings test expects
// dns-relay's rule just before relay's at the end of the list.
const char* kProfile =
    "proxies:\n"
    "  - {name: dns-relay, type: socks5, server: 203.0.113.9, port: 53}\n"
    "  - {name: relay, type: socks5, server: 203.0.113.10, port: 443}\n"
    "  - {name: named, type: socks5, server: relay.example, port: 1080}\n"
    "rules:\n  - MATCH,DIRECT\n";

// The uplink the recovery sees: "eth0" with one address until changed.
struct Uplink {
  // A test changes the uplink on its own thread while the provider may read it from another, so
  // both sides take this lock.
  std::mutex mutex;
  // Laid out like Linux's /proc/net/route, with tab-separated columns. The one entry has a zero
  // destination and a zero mask, which makes it the default route. With only the heading row left,
  // there is no uplink.
  std::string routes = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
                       "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  // Part of the uplink's signature. Changing it alone makes the uplink count as a different one,
  // even though name and index stay the same.
  std::string address = "192.168.1.2";
  // The number the provider hands to the engine's reset, so the tests expect 2 among the recorded
  // calls.
  std::uint32_t index = 2;
  // The callbacks hold a pointer to this object, so it must outlive the provider that polls them.
  // Each locks for itself and returns a copy; a change made between two callbacks can therefore be
  // seen by the second one only.
  kit::PhysicalUplinkDetector::Source source() {
    return {[this] {
              std::lock_guard lock(mutex);
              return routes;
            },
            [this] {
              std::lock_guard lock(mutex);
              return std::vector<kit::InterfaceAddress>{{"eth0", address}};
            },
            [this](const std::string&) {
              std::lock_guard lock(mutex);
              return index;
            }};
  }
};

// Builds a provider with its surroundings replaced. Recovery, path and watchdog work run on manual
// schedulers, so their time moves only when a test advances it. The provider's message queue is
// not replaced, which is why the helpers below wait on futures.
struct Fixture {
  explicit Fixture(std::vector<AppRule> rules = {}) {
    // The gate is opened at once, so telemetry does not block. A test that wants a stalled request
    // installs a gate of its own.
    script->telemetryGate = script->telemetryRelease.get_future().share();
    script->telemetryRelease.set_value();
    TransparentProxyEnvironment env;
    env.settings = settings;
    // The factory captures its own reference to the script, not the fixture, so an engine can
    // still reach the script for as long as the provider keeps the factory.
    auto s = script;
    // Called on start, on reload and on rebuild. Each call makes a fresh FakeEngine on the same
    // script, and the profile of the latest call is the one a test sees.
    env.makeEngine = [s](const std::string& profile, const std::filesystem::path&,
                         const FlowCoreEngineConfiguration&) -> kit::Result<std::shared_ptr<FlowCoreEngine>> {
      {
        std::lock_guard lock(s->mutex);
        ++s->created;
        s->lastProfile = profile;
      }
      return std::shared_ptr<FlowCoreEngine>(std::make_shared<FakeEngine>(s));
    };
    env.runtimeDirectory = root.dir.path() / "runtime";
    auto group = root.root;
    env.applicationGroup = [group]() -> kit::Result<kit::AppGroupRoot> { return group; };
    env.appRules = std::move(rules);
    // Process 1 with the provider's own path: no scripted flow has this identity, so none of them
    // is bypassed as the provider's own traffic.
    env.identityGuard = std::make_shared<const SelfIdentityGuard>(1, "/usr/bin/corvane-transparent-proxy");
    env.uplink.source = uplink.source();
    env.recoveryQueue = recovery;
    env.pathQueue = path;
    env.watchdogQueue = watchdog;
    env.rebuildWait = 5s;
    provider = TransparentProxyProvider::make(std::move(env));
  }

  std::optional<kit::Error> start(const kit::ProviderLaunchSnapshot& snapshot) {
    // Goes through the real codec, so the provider decodes the options as it would those from its
    // host.
    return start_with(kit::ProviderLaunchSnapshotCodec::startOptions(snapshot));
  }
  // Takes raw options, so a test can pass bytes that do not decode. It blocks until the completion
  // arrives, which is also what keeps the captured local promise alive long enough.
  std::optional<kit::Error> start_with(const std::optional<kit::StartOptions>& options) {
    std::promise<std::optional<kit::Error>> done;
    provider->startProxy(options, [&](std::optional<kit::Error> e) { done.set_value(std::move(e)); });
    return done.get_future().get();
  }
  static kit::ProviderLaunchSnapshot snapshot() {
    kit::ProviderLaunchSnapshot s;
    s.profileText = kProfile;
    return s;
  }
  // Sends the request through the codec both ways and waits for the answer. None means no bytes or
  // an undecodable answer; a failure response is still a Response. Do not use it for a request
  // that ends only when a manual scheduler advances, because the thread that would advance it is
  // blocked here.
  std::optional<Response> ask(const Request& request) {
    std::promise<std::optional<kit::Bytes>> done;
    provider->handleAppMessage(kit::ProxySelectionProviderMessageCodec::encode(request),
                               [&](std::optional<kit::Bytes> b) { done.set_value(std::move(b)); });
    auto bytes = done.get_future().get();
    if (!bytes) return std::nullopt;
    auto r = kit::ProxySelectionProviderMessageCodec::decodeResponse(*bytes);
    if (!r.ok()) return std::nullopt;
    return *r;
  }
  void stop() {
    std::promise<void> done;
    provider->stopProxy(0, [&] { done.set_value(); });
    done.get_future().get();
  }

  // The order of these members matters, since they are destroyed in reverse. The provider goes
  // first, while the uplink its callbacks point into still exists, and the log sink goes last, so
  // lines logged during teardown still have a place to go.
  Lines lines;
  kit::testing::TempRoot root;
  std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
  std::shared_ptr<RecordingSettings> settings = std::make_shared<RecordingSettings>();
  Uplink uplink;
  std::shared_ptr<kit::ManualScheduler> recovery = std::make_shared<kit::ManualScheduler>();
  std::shared_ptr<kit::ManualScheduler> path = std::make_shared<kit::ManualScheduler>();
  std::shared_ptr<kit::ManualScheduler> watchdog = std::make_shared<kit::ManualScheduler>();
  std::shared_ptr<TransparentProxyProvider> provider;
};

// Reports a missing or successful response as a test failure. The fallback value only lets the
// function return: a test that expects internalFailure still fails through the checks above it.
Failure failure_of(const std::optional<Response>& r) {
  EXPECT_TRUE(r.has_value());
  auto* f = r ? std::get_if<Response::Failure>(&r->kind) : nullptr;
  EXPECT_NE(f, nullptr);
  return f ? f->code : Failure::internalFailure;
}

TEST(TransparentProxyStart, LogsEveryStageInOrderAndAppliesTheSettings) {
  Fixture f;
  auto snapshot = Fixture::snapshot();
  snapshot.routingMode = kit::RoutingMode::direct;
  // Written in descending order on purpose, so the ascending order expected below cannot come from
  // the input.
  snapshot.savedSelections = {{"b-group", "x"}, {"a-group", "y"}};
  ASSERT_FALSE(f.start(snapshot).has_value());
  const std::vector<std::string> expected = {
      "stage=startProxy requested",
      "stage=decodeLaunchSnapshot begin",
      "stage=decodeLaunchSnapshot success mode=direct selections=2 resources=0",
      "stage=loadBypassPolicy begin source=launchSnapshot",
      "stage=loadBypassPolicy success",
      "stage=resolveUpstreamEndpoints begin",
      "stage=resolveUpstreamEndpoints success count=2",
      "stage=loadLaunchProfile begin",
      "stage=loadLaunchProfile success",
      "stage=createFlowCore begin",
      "stage=createFlowCore success",
      "stage=restoreSelections begin",
      "stage=restoreSelections success count=2",
      "stage=createFlowRuntime begin",
      "stage=createFlowRuntime success",
      "stage=makeNetworkSettings begin",
      "stage=makeNetworkSettings success",
      "stage=installNetworkSettings begin",
      "stage=installNetworkSettings success",
      "stage=startProxy success",
  };
  // Compares the whole log, not single lines, so an added, dropped or reordered stage line breaks
  // this test.
  EXPECT_EQ(f.lines.all(), expected);
  // Selections in ascending group order, then the GLOBAL default.
  const std::vector<std::pair<std::string, std::string>> selections = {
      {"a-group", "y"}, {"b-group", "x"}, {"GLOBAL", "DIRECT"}};
  // Three calls although the log says count=2: the GLOBAL default is added because the snapshot
  // has no GLOBAL selection, and it is not counted as restored.
  EXPECT_EQ(f.script->selections, selections);
  EXPECT_TRUE(f.provider->controller().admitting());
  ASSERT_EQ(f.settings->applied.size(), 1u);
}

TEST(TransparentProxyStart, FailuresAreLoggedCountedAndReported) {
  {
    Fixture f;
    // Three bytes that are no launch snapshot. The failure is logged under loadBypassPolicy, not
    // under decodeLaunchSnapshot, and counted as a core start failure.
    auto error = f.start_with(kit::StartOptions{{"com.corvane.launch-snapshot", {1, 2, 3}}});
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(f.lines.has("stage=loadBypassPolicy failed error="));
    EXPECT_EQ(f.provider->diagnostics().snapshot().coreStartFailures, 1u);
    // The options are decoded before an engine is made, so a bad snapshot costs no engine.
    EXPECT_EQ(f.script->created, 0);
    EXPECT_FALSE(f.provider->controller().admitting());
  }
  {
    // A saved GLOBAL selection: no default.
    Fixture f;
    // The applier's own error shows up in the install stage's log line, while the caller of
    // startProxy gets the general networkSettingsFailed. The checks below cover both.
    f.settings->failNext = kit::make_error("nftFailed", "refused");
    auto snapshot = Fixture::snapshot();
    snapshot.savedSelections = {{"GLOBAL", "relay"}};
    auto error = f.start(snapshot);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, "networkSettingsFailed");
    EXPECT_TRUE(f.lines.has("stage=installNetworkSettings failed error=nftFailed"));
    EXPECT_TRUE(f.lines.has("stage=startProxy failed error=networkSettingsFailed"));
    EXPECT_EQ(f.provider->diagnostics().snapshot().networkSettingsFailures, 1u);
    const std::vector<std::pair<std::string, std::string>> selections = {{"GLOBAL", "relay"}};
    // Selections are restored before the settings are applied, so the engine has them even though
    // this start fails. The saved GLOBAL choice is the only call, which shows that no default was
    // put over it.
    EXPECT_EQ(f.script->selections, selections);
  }
}

TEST(TransparentProxyNetworkSettings, FixedExclusionsUpstreamServersAndTheNftablesTable) {
  // With an empty plan and no upstream servers, what remains is the part that does not depend on
  // configuration.
  auto empty = TransparentProxyProvider::makeNetworkSettings({}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->tunnelRemoteAddress, "127.0.0.1");
  ASSERT_EQ(empty->includedRules.size(), 2u);
  EXPECT_EQ(empty->includedRules[0].description(), "tcp");
  EXPECT_EQ(empty->includedRules[1].description(), "udp");
  std::vector<std::string> fixed;
  for (const auto& r : empty->excludedRules) fixed.push_back(r.description());
  const std::vector<std::string> nine = {"any 127.0.0.0/8",    "any 10.0.0.0/8",   "any 172.16.0.0/12",
                                         "any 192.168.0.0/16", "any 169.254.0.0/16", "any 100.64.0.0/10",
                                         "any ::1/128",        "any fe80::/10",    "any fc00::/7"};
  EXPECT_EQ(fixed, nine);

  kit::BypassPolicy policy;
  // One rule of each kind: a host name, an IPv4 range and an IPv6 range. They take different ways
  // into the excluded rules.
  policy.rules = {kit::BypassRule::parse("bypass.example", "1").value(),
                  kit::BypassRule::parse("198.51.100.0/24", "2").value(),
                  kit::BypassRule::parse("2001:db8::/32", "3").value()};
  auto plan = kit::BypassNetworkSettingsPlan::make(policy).value();
  auto upstream = resolve_upstream_exclusions(kProfile);
  ASSERT_TRUE(upstream.ok());
  ASSERT_EQ(upstream->size(), 2u);  // the named server needs no exclusion
  auto s = TransparentProxyProvider::makeNetworkSettings(plan, *upstream);
  ASSERT_TRUE(s.ok());
  std::vector<std::string> rules;
  for (const auto& r : s->excludedRules) rules.push_back(r.description());
  // Host rules stand first in the list, and the upstream servers checked below stand last.
  EXPECT_EQ(rules.front(), "any host bypass.example");
  EXPECT_NE(std::find(rules.begin(), rules.end(), "any 198.51.100.0/24"), rules.end());
  EXPECT_NE(std::find(rules.begin(), rules.end(), "any 2001:db8::/32"), rules.end());
  // Port 53 excludes every port of its server; 443 only that port.
  EXPECT_EQ(rules[rules.size() - 2], "any 203.0.113.9/32");
  EXPECT_EQ(rules.back(), "any 203.0.113.10/32 port 443");

  NftablesLayout layout;
  layout.providerGid = 3838;
  layout.tcpPort = 7001;
  layout.udpPort = 7002;
  layout.resolvedHosts = {{"bypass.example", {"198.18.5.5"}}};
  const auto nft = render_nftables(*s, layout);
  for (const char* line : {"table inet corvane_transparent {",
                           "type route hook output priority mangle; policy accept;",
                           "meta skgid 3838 return",
                           "ip daddr 198.18.5.5 return",
                           "ip daddr 127.0.0.0/8 return",
                           "ip6 daddr fc00::/7 return",
                           "ip daddr 203.0.113.9/32 return",
                           "ip daddr 203.0.113.10/32 th dport 443 return",
                           "meta l4proto tcp meta mark set 709",
                           "meta l4proto udp meta mark set 709",
                           "meta nfproto ipv4 meta l4proto tcp tproxy ip to 127.0.0.1:7001 accept",
                           "meta nfproto ipv4 meta l4proto udp tproxy ip to 127.0.0.1:7002 accept",
                           "meta nfproto ipv6 meta l4proto tcp tproxy ip6 to [::1]:7001 accept"})
    EXPECT_NE(nft.find(line), std::string::npos) << line << "\n" << nft;
  // Exclusions come before the claiming rules.
  EXPECT_LT(nft.find("203.0.113.10/32"), nft.find("meta l4proto tcp meta mark set"));
  // The system's DNS is claimed whatever the resolver (on the local network,
  // a loopback stub): after the provider's own sockets, before the local and
  // private ranges return.
  for (const char* dns : {"udp dport 53 meta mark set 709 return", "tcp dport 53 meta mark set 709 return"}) {
    // This has to stop the test: a missing rule gives npos, the largest position, and the check
    // that it comes after the provider's own return would then pass.
    ASSERT_NE(nft.find(dns), std::string::npos) << dns << "\n" << nft;
    EXPECT_LT(nft.find("meta skgid 3838 return"), nft.find(dns));
    EXPECT_LT(nft.find(dns), nft.find("fib daddr type"));
    EXPECT_LT(nft.find(dns), nft.find("ip daddr 10.0.0.0/8 return"));
  }
  // Without IPv6 the DNS rule is narrowed to IPv4 packets, so IPv6 DNS is not marked by it.
  layout.ipv6 = false;
  EXPECT_NE(render_nftables(*s, layout).find("meta nfproto ipv4 udp dport 53 meta mark set 709 return"),
            std::string::npos);
  layout.ipv6 = true;
  // Deleting a table that does not exist is an error in nft. Declaring it empty first creates it
  // if needed, so the removal also works when nothing was installed.
  EXPECT_EQ(render_nftables_removal(layout), "table inet corvane_transparent {}\ndelete table inet corvane_transparent\n");

  kit::BypassNetworkSettingsPlan broken;
  // 300 is above 255, the largest value of an IPv4 octet. A bad plan is reported as
  // invalidBypassPolicy, a bad upstream server as upstreamEndpointResolution, so the two sources
  // can be told apart.
  broken.ipv4ExcludedRoutes = {{"300.1.1.1", "255.255.255.0"}};
  auto bad = TransparentProxyProvider::makeNetworkSettings(broken, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "invalidBypassPolicy");
  auto bad_upstream = TransparentProxyProvider::makeNetworkSettings({}, {{"not-an-address", 443, false}});
  ASSERT_FALSE(bad_upstream.ok());
  EXPECT_EQ(bad_upstream.error().code, "upstreamEndpointResolution");
  // Ports end at 65535, so 70000 fails the whole resolution; the server is not quietly left out.
  auto bad_port = resolve_upstream_exclusions("proxies:\n  - {name: a, type: socks5, server: 203.0.113.1, port: 70000}\n");
  ASSERT_FALSE(bad_port.ok());
  EXPECT_EQ(bad_port.error().code, "upstreamEndpointResolution");
}

TEST(TransparentProxyIdentity, RulesAndTheProvidersOwnProcess) {
  // The comment and the blank line yield no rule, which leaves three. The trailing slash in
  // /corvane/blocked/ must not keep the rule from matching the groups below it.
  auto rules = parse_app_rules(
      "# comment\n\nbypass cgroup /corvane/direct\nreject cgroup /corvane/blocked/\nproxy exe /usr/bin/nc\n");
  ASSERT_TRUE(rules.ok()) << rules.error().description;
  ASSERT_EQ(rules->size(), 3u);
  SelfIdentityGuard guard(77, "/usr/bin/corvane-transparent-proxy");
  struct Case {
    FlowSource source;
    std::uint8_t disposition;
  };
  // The numbers are 0 for bypass, 1 for proxy and 2 for reject. In the first case the provider's
  // own process sits in the blocked cgroup, so its identity must be looked at before the rules.
  const Case cases[] = {
      {{77, "/usr/bin/corvane-transparent-proxy", "/corvane/blocked", ""}, 0},  // self always bypasses
      {{5, "/usr/bin/curl", "/corvane/direct", ""}, 0},
      {{5, "/usr/bin/curl", "/corvane/direct/sub", ""}, 0},
      {{5, "/usr/bin/curl", "/corvane/directory", ""}, 1},  // not below /corvane/direct
      {{5, "/usr/bin/nc", "/corvane/blocked/inner", ""}, 2},  // first matching rule wins
      {{5, "/usr/bin/nc", "/other", ""}, 1},
      {{std::nullopt, "", "", ""}, 1},  // unknown owner: proxied, never bypassed
  };
  for (const auto& c : cases)
    EXPECT_EQ(evaluate_identity(c.source, *rules, guard).disposition, c.disposition) << c.source.cgroupPath;
  // The second case is a bypassed flow: the source app is available whatever the verdict was.
  auto app = source_app(evaluate_identity(cases[1].source, *rules, guard));
  ASSERT_TRUE(app.has_value());
  auto record = app->record();
  ASSERT_TRUE(record.has_value());
  const std::string text(record->begin(), record->end());
  // Four bytes of tag, four of length with the highest byte first, then the path. /usr/bin/curl
  // has 13 characters, 0x0d, so the record has 4 + 4 + 13 = 21 bytes. The explicit 21 is needed
  // because the literal contains zero bytes, at which a plain C string would end.
  EXPECT_EQ(text, std::string("QSA1\0\0\0\x0d/usr/bin/curl", 21));
  // In order: an unknown action, an unknown kind of match, a cgroup path that is not absolute, and
  // a line without its operands.
  for (const char* bad : {"allow cgroup /x", "bypass dir /x", "bypass cgroup relative", "bypass"}) {
    auto r = parse_app_rules(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, "invalidAppRule");
  }
}

TEST(TransparentProxyFlows, DispositionsAndTheFailClosedCounter) {
  Fixture f(parse_app_rules("bypass cgroup /corvane/direct\nreject cgroup /corvane/blocked\n").value());
  ASSERT_FALSE(f.start(Fixture::snapshot()).has_value());
  const FlowEndpoint web{"198.51.100.1", 80, FlowEndpoint::Transport::tcp};
  const FlowEndpoint dns{"198.51.100.1", 53, FlowEndpoint::Transport::udp};
  // Removes the start's lines, so the checks below look at flow handling only.
  f.lines.clear();

  struct Case {
    const char* name;
    FlowSource source;
    bool udp;
    bool taken;
    bool closed;
    std::uint64_t failures;  // fail-closed count after the case
    const char* line;
  };
  // The cases share one provider and run in this order, so the failure count adds up: it stays 0
  // through bypass and proxy, then goes to 1 and 2 with the two rejections.
  const Case cases[] = {
      {"tcp bypass", kBypassed, false, false, false, 0, "stage=handleNewFlow transport=tcp disposition=bypass"},
      {"udp bypass", kBypassed, true, false, false, 0, "stage=handleNewFlow transport=udp disposition=bypass"},
      {"tcp proxy", kProxied, false, true, false, 0, "stage=claimTCP result=accepted destination=198.51.100.1:80"},
      {"udp proxy", kProxied, true, true, false, 0, "stage=claimUDP result=accepted endpoint=198.51.100.1:53 setupUs="},
      {"tcp reject", kRejected, false, true, true, 1, "stage=handleNewFlow transport=tcp disposition=reject"},
      {"udp reject", kRejected, true, true, true, 2, "stage=handleNewFlow transport=udp disposition=reject"},
  };
  for (const auto& c : cases) {
    FlowRecord record;
    bool taken;
    if (c.udp) {
      FakeUdpFlow flow(c.source, std::nullopt);
      taken = f.provider->handleNewUDPFlow(flow, dns);
      // Copied here because the flow ends with this block, while the checks that both transports
      // share come after it.
      record = flow.record;
      // Only a flow that goes on to the engine is asked for its components. A bypassed or rejected
      // one would still show zero for both limits.
      if (c.taken && !c.closed) {
        EXPECT_EQ(flow.stagedDatagrams, 256u);
        // 4 MiB: 4 x 1024 x 1024 = 4194304 bytes.
        EXPECT_EQ(flow.stagedBytes, 4194304u);
      }
    } else {
      FakeTcpFlow flow(c.source, web);
      taken = f.provider->handleNewFlow(flow);
      record = flow.record;
    }
    EXPECT_EQ(taken, c.taken) << c.name;
    EXPECT_EQ(record.closed, c.closed) << c.name;
    EXPECT_EQ(f.provider->flowCounters().flowFailures.load(), c.failures) << c.name;
    EXPECT_TRUE(f.lines.has(c.line)) << c.name;
  }
  EXPECT_TRUE(f.lines.has("stage=claimUDP localSource status=synthetic"));
  EXPECT_EQ(f.lines.count("stage=failClosed flowType="), 2u);
  EXPECT_EQ(f.provider->flowCounters().bypassed.load(), 2u);
  EXPECT_EQ(f.provider->flowCounters().proxied.load(), 2u);
  ASSERT_EQ(f.script->tcpDestinations.size(), 1u);
  EXPECT_EQ(f.script->tcpDestinations[0], web);
  // The TCP case runs before the UDP one, so the first recorded app belongs to the TCP flow.
  ASSERT_TRUE(f.script->apps[0].has_value());
  EXPECT_EQ(f.script->apps[0]->executablePath, "/usr/bin/curl");

  // A UDP flow in the TCP path: unexpected type, closed.
  {
    // handleNewFlow takes the common base type, so this compiles. The provider has to find out at
    // run time that the flow is not TCP, and it must close it instead of letting it pass by.
    FakeUdpFlow flow(kProxied, std::nullopt);
    EXPECT_TRUE(f.provider->handleNewFlow(flow));
    EXPECT_TRUE(flow.record.closed);
    EXPECT_TRUE(f.lines.has("stage=handleNewFlow transport=tcp error=unexpectedFlowType"));
    EXPECT_TRUE(f.lines.has("stage=failClosed flowType=UdpProxyFlow"));
    EXPECT_EQ(f.provider->flowCounters().flowFailures.load(), 3u);
  }
  // A claim the engine refuses is closed and counted, never bypassed.
  {
    // The count stands at 3 here. One refused claim adds two, one for the reported ingress failure
    // and one for the close, which gives the 5 checked below.
    f.script->refuseFlows = true;
    FakeTcpFlow flow(kProxied, web);
    EXPECT_TRUE(f.provider->handleNewFlow(flow));
    EXPECT_TRUE(flow.record.closed);
    EXPECT_TRUE(f.lines.has("stage=claimTCP result=rejected destination=198.51.100.1:80"));
    EXPECT_TRUE(f.lines.has("stage=flowIngress failed point=engineRefused"));
    EXPECT_EQ(f.provider->flowCounters().flowFailures.load(), 5u);  // the observer and fail-closed
    f.script->refuseFlows = false;
  }
  // After stop: claimed and closed without an evaluation.
  f.stop();
  {
    // Before the stop this source would have been bypassed. Afterwards it is taken and closed like
    // any other, and its owner is not even asked for.
    FakeTcpFlow tcp(kBypassed, web);
    EXPECT_TRUE(f.provider->handleNewFlow(tcp));
    EXPECT_TRUE(tcp.record.closed);
    EXPECT_EQ(tcp.record.sourceCalls, 0);
    FakeUdpFlow udp(kProxied, dns);
    EXPECT_TRUE(f.provider->handleNewUDPFlow(udp, dns));
    EXPECT_TRUE(udp.record.closed);
    EXPECT_EQ(udp.record.sourceCalls, 0);
  }
  EXPECT_TRUE(f.lines.has("stage=stopProxy success"));
}

TEST(TransparentProxyMessages, StallDeadlines) {
  struct Case {
    Request request;
    std::uint32_t seconds;
  };
  // The values fit one rule: round the timeout up to whole seconds, multiply by 8 for Latency
  // only, add 5, and use at least 15. So 3500 ms gives 4 x 8 + 5 = 37 for Latency, but 4 + 5 = 9,
  // raised to 15, for ActiveLatency. The largest timeout guards against overflow: 4294968 x 8 + 5
  // = 34359749 fits in 32 bits, while eight times the milliseconds would not.
  const Case cases[] = {
      {{Request::Latency{"g", "u", 3500}}, 37},        {{Request::ActiveLatency{"g", "u", 3500}}, 15},
      {{Request::ActiveLatency{"g", "u", 20000}}, 25}, {{Request::Latency{"g", "u", 1}}, 15},
      {{Request::Latency{"g", "u", 0}}, 15},           {{Request::ActiveLatency{"g", "u", 0}}, 15},
      {{Request::Latency{"g", "u", 4294967295u}}, 34359749},
      {{Request::ActiveLatency{"g", "u", 4294967295u}}, 4294973},
      {{Request::Telemetry{}}, 15},                    {{Request::ResetNetwork{}}, 15},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TransparentProxyProvider::providerMessageStallDeadline(c.request), c.seconds)
        << TransparentProxyProvider::requestKindName(c.request);
}

TEST(TransparentProxyMessages, AnswersWatchdogAndFailureValues) {
  Fixture f;
  ASSERT_FALSE(f.start(Fixture::snapshot()).has_value());

  // An undecodable message: failure 0 at once.
  {
    std::promise<std::optional<kit::Bytes>> done;
    f.provider->handleAppMessage({0xff, 0xff}, [&](std::optional<kit::Bytes> b) { done.set_value(std::move(b)); });
    auto bytes = done.get_future().get();
    ASSERT_TRUE(bytes.has_value());
    auto r = kit::ProxySelectionProviderMessageCodec::decodeResponse(*bytes);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(failure_of(*r), Failure::invalidRequest);
  }
  // Select updates the recipe; routing mode too.
  auto selected = f.ask({Request::Select{"GLOBAL", "relay"}});
  ASSERT_TRUE(selected && std::holds_alternative<Response::SelectionState>(selected->kind));
  // A runtime is built from the recipe, so a selection that reached only the engine would be lost
  // at the next rebuild. The same holds for the routing mode below.
  EXPECT_EQ(f.provider->recipe()->selections.at("GLOBAL"), "relay");
  auto mode = f.ask({Request::SetRoutingMode{kit::RoutingMode::global}});
  ASSERT_TRUE(mode && std::holds_alternative<Response::RoutingModeApplied>(mode->kind));
  EXPECT_EQ(f.provider->recipe()->routingMode, kit::RoutingMode::global);
  // A count above 32 bits is answered as the largest 32-bit count.
  f.script->closed = 1ull << 40;
  auto closed = f.ask({Request::CloseConnections{{}}});
  ASSERT_TRUE(closed && std::holds_alternative<Response::ClosedConnections>(closed->kind));
  EXPECT_EQ(std::get<Response::ClosedConnections>(closed->kind).count, 4294967295u);

  // The engine's failure statuses.
  struct Case {
    std::uint8_t status;
    Failure failure;
  };
  // Several statuses share one failure value, and those the table does not single out, here 1 and
  // 255, come out as internalFailure.
  for (auto [status, expected] : {Case{5, Failure::unavailable}, Case{8, Failure::rejected}, Case{9, Failure::rejected},
                                  Case{7, Failure::limitExceeded}, Case{10, Failure::limitExceeded},
                                  Case{1, Failure::internalFailure}, Case{255, Failure::internalFailure}}) {
    f.script->failQueriesWith = status;
    EXPECT_EQ(failure_of(f.ask({Request::Snapshot{"GLOBAL"}})), expected) << int(status);
    EXPECT_TRUE(f.lines.has("stage=providerMessage response=failure code=" + std::to_string(int(expected) + 1)));
  }
  // Cleared so that the telemetry request below is held up by the gate alone and not failed by a
  // leftover status.
  f.script->failQueriesWith.reset();
  EXPECT_EQ(transparent_failure_code(kit::make_error("malformed", "x")), Failure::invalidRequest);
  EXPECT_EQ(transparent_failure_code(kit::make_error("selectionNotApplied", "x")), Failure::rejected);
  EXPECT_EQ(transparent_failure_code(kit::make_error("runtimeUnavailable", "x")), Failure::unavailable);
  // A code the mapping does not know becomes internalFailure, so each error still gets an answer.
  EXPECT_EQ(transparent_failure_code(kit::make_error("somethingElse", "x")), Failure::internalFailure);

  // A telemetry request that outlives its 15 s is answered with failure 1.
  std::promise<void> release;
  {
    std::lock_guard lock(f.script->mutex);
    // Installed before the request is sent and under the lock the engine copies the gate with, so
    // the request is sure to meet the closed gate.
    f.script->telemetryGate = release.get_future().share();
  }
  std::promise<std::optional<kit::Bytes>> answered;
  f.provider->handleAppMessage(kit::ProxySelectionProviderMessageCodec::encode({Request::Telemetry{16}}),
                               [&](std::optional<kit::Bytes> b) { answered.set_value(std::move(b)); });
  auto answer = answered.get_future();
  // Poll (bounded) until the request is on the engine, then let 15 s pass.
  for (int i = 0; i < 500 && !f.lines.has("stage=providerMessage request=telemetry"); ++i)
    std::this_thread::sleep_for(2ms);
  // 14 s and then 1 s pin the deadline from both sides: no answer yet at 14 s, an answer once 15 s
  // have passed.
  f.watchdog->advance(14s);
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  f.watchdog->advance(1s);
  auto bytes = answer.get();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(failure_of(*kit::ProxySelectionProviderMessageCodec::decodeResponse(*bytes)), Failure::unavailable);
  EXPECT_TRUE(f.lines.has("stage=providerMessage stalled request=telemetry elapsed=15s"));
  release.set_value();  // the late answer goes nowhere
  // Another request is answered after the stall, so the held one did not leave the provider stuck.
  EXPECT_TRUE(f.ask({Request::Diagnostics{}}).has_value());
}

TEST(TransparentProxyMessages, ReloadRestartsTheRuntimeAndFailsWhileStopping) {
  Fixture f;
  ASSERT_FALSE(f.start(Fixture::snapshot()).has_value());
  kit::ReloadProfilePayload payload;
  // Different from the profile of the start, so the engine's last profile shows which of the two
  // it was built from.
  payload.profileText = "rules:\n  - MATCH,DIRECT\n";
  payload.routingMode = kit::RoutingMode::global;
  payload.savedSelections = {{"GLOBAL", "relay"}};
  auto reloaded = f.ask({Request::ReloadProfile{kit::ReloadProfilePayloadCodec::encode(payload)}});
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_TRUE(std::holds_alternative<Response::ProfileReloaded>(reloaded->kind));
  // One engine from the start and one from the reload: a reload replaces the engine and does not
  // alter the running one.
  EXPECT_EQ(f.script->created, 2);
  EXPECT_EQ(f.script->lastProfile, payload.profileText);
  EXPECT_EQ(f.provider->recipe()->routingMode, kit::RoutingMode::global);
  EXPECT_TRUE(f.provider->controller().admitting());
  EXPECT_EQ(f.settings->applied.size(), 2u);

  // An empty payload with no stored profile fails the reload (value 4).
  EXPECT_EQ(failure_of(f.ask({Request::ReloadProfile{{}}})), Failure::internalFailure);
  EXPECT_TRUE(f.lines.has("stage=handleReloadProfile failed error="));

  f.stop();
  // Read after the stop, so the unchanged count below shows that the refused reload did not build
  // an engine first.
  const int engines = f.script->created;
  EXPECT_EQ(failure_of(f.ask({Request::ReloadProfile{kit::ReloadProfilePayloadCodec::encode(payload)}})),
            Failure::unavailable);
  EXPECT_EQ(f.script->created, engines);
  EXPECT_FALSE(f.provider->controller().admitting());
  // A query after stop reaches the controller, which has no runtime.
  EXPECT_EQ(failure_of(f.ask({Request::Snapshot{"GLOBAL"}})), Failure::unavailable);
}

TEST(TransparentProxyRecovery, ResetRetryRebuildAndExhaustion) {
  Fixture f;
  ASSERT_FALSE(f.start(Fixture::snapshot()).has_value());
  // The recovery steps are called directly on the test's thread, without the coordinator's delays.
  // A started event has to come first where a new run is meant, because it clears what the
  // provider remembers of the last one.
  auto& p = *f.provider;
  auto event = [&](kit::NetworkRecoveryEvent::Kind kind, std::uint32_t attempt = 0) {
    p.handleRecoveryEvent({kind, "physicalLinkChanged", attempt});
  };

  // Attempt 1 resets on the uplink; the same uplink again does nothing.
  event(kit::NetworkRecoveryEvent::Kind::started);
  p.performNetworkRecovery("physicalLinkChanged", 1);
  EXPECT_EQ(f.script->resetCalls, std::vector<std::uint32_t>({2}));
  EXPECT_TRUE(f.lines.has(
      "stage=networkRecovery coreReset reason=physicalLinkChanged attempt=1 interface=eth0 index=2 outcome=reset"));
  p.performNetworkRecovery("physicalLinkChanged", 1);
  // The second attempt finds the same interface and signature as the reset that succeeded, so it
  // makes no call. The probe still reports health from that earlier reset.
  EXPECT_EQ(f.script->resetCalls.size(), 1u);
  EXPECT_TRUE(p.probeRecoveryHealth());

  // Outcome 2 is retried with index 0, and that outcome is logged.
  event(kit::NetworkRecoveryEvent::Kind::started);
  // The call with index 2 gets outcome 2, which leads to the retry with index 0, and that gets 3.
  // The new run is why index 2 is reset again at all, making the calls 2, 2, 0.
  f.script->resetOutcomes = {2, 3};
  p.performNetworkRecovery("physicalLinkChanged", 1);
  EXPECT_EQ(f.script->resetCalls, std::vector<std::uint32_t>({2, 2, 0}));
  EXPECT_TRUE(f.lines.has("attempt=1 interface=eth0 index=2 outcome=failed"));
  EXPECT_FALSE(p.probeRecoveryHealth());

  // Attempt 2 rebuilds once; attempt 3 goes back to resets.
  const int engines = f.script->created;
  p.performNetworkRecovery("physicalLinkChanged", 2);
  EXPECT_EQ(f.script->created, engines + 1);
  EXPECT_TRUE(f.lines.has("stage=networkRecovery rebuild begin reason=physicalLinkChanged"));
  EXPECT_TRUE(f.lines.has("stage=networkRecovery rebuild swapped reason=physicalLinkChanged"));
  // Still three calls: the rebuild took the place of a reset in this attempt.
  EXPECT_EQ(f.script->resetCalls.size(), 3u);
  {
    std::lock_guard lock(f.uplink.mutex);
    f.uplink.address = "192.168.1.3";  // a new signature
  }
  p.performNetworkRecovery("physicalLinkChanged", 3);
  // One rebuild per run is the limit for attempts, so the third goes back to a reset, which raises
  // the reset count from 3 to 4.
  EXPECT_EQ(f.script->created, engines + 1);
  EXPECT_EQ(f.script->resetCalls.size(), 4u);

  // Exhaustion with an uplink rebuilds with reason "exhausted".
  event(kit::NetworkRecoveryEvent::Kind::exhausted, 4);
  // The rebuild on exhaustion comes on top of the one the run already had, hence two more engines
  // than before attempt 2.
  EXPECT_EQ(f.script->created, engines + 2);
  EXPECT_TRUE(f.lines.has("stage=networkRecovery rebuild swapped reason=exhausted"));
  EXPECT_TRUE(f.lines.has("stage=flowRecovery exhausted reason=physicalLinkChanged attempts=4"));

  // No uplink: the attempt only waits.
  {
    std::lock_guard lock(f.uplink.mutex);
    // Only the heading row is left, so there is no default route and no uplink to reset on.
    f.uplink.routes = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
  }
  p.performNetworkRecovery("wake", 1);
  EXPECT_TRUE(f.lines.has("stage=networkRecovery waitingForPhysicalUplink attempt=1"));
  EXPECT_FALSE(p.probeRecoveryHealth());

  // After stop: neither resets nor rebuilds.
  f.stop();
  {
    std::lock_guard lock(f.uplink.mutex);
    // The route is put back so that the stopped provider, and not a missing uplink, is the reason
    // nothing happens below.
    f.uplink.routes += "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  }
  const auto resets = f.script->resetCalls.size();
  event(kit::NetworkRecoveryEvent::Kind::started);
  // Attempt 2 would rebuild on a running provider, and so would the exhausted event after it.
  // Together they try both ways to a new engine after the stop.
  p.performNetworkRecovery("wake", 2);
  event(kit::NetworkRecoveryEvent::Kind::exhausted, 4);
  EXPECT_EQ(f.script->resetCalls.size(), resets);
  EXPECT_EQ(f.script->created, engines + 2);
}

TEST(TransparentProxyRecovery, TheCoordinatorRunsFromMessagesWakeAndSleep) {
  Fixture f;
  ASSERT_FALSE(f.start(Fixture::snapshot()).has_value());
  // The answer only says that the request was accepted. The reset itself waits for the debounce on
  // the recovery scheduler.
  auto reset = f.ask({Request::ResetNetwork{}});
  ASSERT_TRUE(reset && std::holds_alternative<Response::NetworkResetAccepted>(reset->kind));
  EXPECT_TRUE(f.lines.has("stage=appMessage resetNetwork requested"));
  // Exactly the default debounce of 1500 ms, which the fixture leaves unchanged; the first attempt
  // runs as soon as it is over.
  f.recovery->advance(1500ms);
  EXPECT_TRUE(f.lines.has("stage=flowRecovery event=started reason=appMessage"));
  EXPECT_TRUE(f.lines.has("stage=flowRecovery attempt reason=appMessage index=1"));
  EXPECT_EQ(f.script->resetCalls.size(), 1u);
  // Sleep cancels a pending run and completes at once; wake triggers one.
  f.provider->wake();
  bool slept = false;
  f.provider->sleep([&] { slept = true; });
  EXPECT_TRUE(slept);
  // Far beyond the 1.5 s debounce: a run that sleep had not cancelled would have started by now
  // and shown up as a second reset.
  f.recovery->advance(10s);
  EXPECT_TRUE(f.lines.has("stage=wake requested"));
  EXPECT_TRUE(f.lines.has("stage=flowRecovery event=cancelled reason=sleep"));
  EXPECT_EQ(f.script->resetCalls.size(), 1u);
}

}  // namespace
}  // namespace corvane::transparent
