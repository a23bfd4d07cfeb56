/*
 * Tests the policy classes and value types with inputs built in place, so the expected results can
 * be followed from the numbers in each test. The traffic tests feed an accumulator a series of
 * snapshots and check what each ingest call adds, which makes the order of the calls part of the
 * test. The proxy group tests share two small helpers that build a configured group and list group
 * names. The uninstall tests swap in performers that give fixed outcomes instead of touching the
 * system.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kit/policies/initial_proxy_selection_policy.h"
#include "kit/policies/lan_address_resolver.h"
#include "kit/policies/proxy_connection_readiness_policy.h"
#include "kit/policies/provider_diagnostic_accumulator.h"
#include "kit/policies/proxy_switch_log.h"
#include "kit/policies/subscription_usage_alert.h"
#include "kit/policies/traffic_accumulator.h"
#include "kit/policies/tunnel_configuration.h"
#include "kit/policies/uninstall_plan.h"
#include "kit/values/connection_state.h"

namespace kit {
namespace {

TEST(LANAddressResolver, PrefersTheDefaultRouteInterface) {
  std::vector<InterfaceAddress> addrs = {{"lo", "127.0.0.1", true, true},
                                         {"docker0", "172.17.0.1", true, false},
                                         {"wlan0", "192.168.1.20", true, false},
                                         {"tun0", "198.18.0.1", true, false}};
  // The route lambda names wlan0, so its address wins although docker0 is listed earlier.
  LANAddressResolver by_route([&] { return addrs; }, [] { return std::optional<std::string>("wlan0"); });
  EXPECT_EQ(by_route.primaryIPv4Address(), "192.168.1.20");
  // With no default route, docker0's address is expected: it is the first in the list that is not
  // loopback.
  LANAddressResolver no_route([&] { return addrs; }, [] { return std::optional<std::string>(); });
  EXPECT_EQ(no_route.primaryIPv4Address(), "172.17.0.1");
  // A loopback address is no answer, even when the default route names lo.
  LANAddressResolver none([] { return std::vector<InterfaceAddress>{{"lo", "127.0.0.1", true, true}}; },
                          [] { return std::optional<std::string>("lo"); });
  EXPECT_EQ(none.primaryIPv4Address(), std::nullopt);
  EXPECT_FALSE(LANAddressResolver::isLocalNetworkAddress("172.32.0.1"));
  EXPECT_TRUE(LANAddressResolver::isLocalNetworkAddress("172.31.255.1"));
  EXPECT_EQ(LANAddressResolver::defaultRouteInterface(
                "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
                "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\n"
                "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\n"),
            "eth0");
  // The machine's own resolver runs without failing.
  (void)LANAddressResolver().primaryIPv4Address();
}

TEST(LocalProxySettings, ShellTextAndGuide) {
  LocalProxySettings s;
  // Both spellings of each variable are exported, since programs differ in which they read.
  EXPECT_EQ(*s.shellEnvironmentCommand(),
            "export http_proxy=http://127.0.0.1:7890 https_proxy=http://127.0.0.1:7890 all_proxy=socks5://127.0.0.1:7891 "
            "HTTP_PROXY=http://127.0.0.1:7890 HTTPS_PROXY=http://127.0.0.1:7890 ALL_PROXY=socks5://127.0.0.1:7891");
  EXPECT_NE(s.lanConfigurationGuide("192.168.1.20").find("192.168.1.20:7890"), std::string::npos);
  s.socksPort = 80;
  EXPECT_EQ(s.shellEnvironmentCommand().error().code, "invalidLocalProxySettings");
}

TEST(TunnelConfiguration, Validation) {
  TunnelConfiguration c;
  ASSERT_TRUE(c.validated().ok());
  EXPECT_EQ(c.packetFlowDNSServers(), std::vector<std::string>{"198.18.0.2"});
  // Each function breaks one field of a copy of a valid configuration, so an error can come from
  // that field alone. Among them are a DNS server outside the tunnel's network and one equal to
  // the tunnel's own address.
  for (auto spoil : std::vector<std::function<void(TunnelConfiguration&)>>{
           [](auto& t) { t.mtu = 500; }, [](auto& t) { t.ipv4Address = "x"; }, [](auto& t) { t.dnsServer = "8.8.8.8"; },
           [](auto& t) { t.dnsServer = t.ipv4Address; }, [](auto& t) { t.ipv6PrefixLength = 128; },
           [](auto& t) { t.localProxySettings.mixedPort = 1; }}) {
    auto bad = c;
    spoil(bad);
    EXPECT_EQ(bad.validated().error().code, "invalidTunnelConfiguration");
  }
}

TEST(TrafficAccumulator, CountsIncrementsPerAppAndNode) {
  TrafficStatisticsAccumulator acc;
  const auto session = date_from_unix_ms(1000);
  ConnectionTelemetry c{NetworkTelemetryTransport::tcp, "a.com", 443, 100, 1000, 2000, "", "", "Proxy → hk-1", "", "/usr/bin/curl"};
  ConnectionTelemetry old = c;
  old.destination = "b.com";
  old.startedAtUnixMilliseconds = 10;  // before this session
  NetworkTelemetrySnapshot s;
  s.connections = {c, old};
  auto first = acc.ingest(s, session, session, {});
  // old began before the session, so its bytes so far set a baseline and c alone counts. The node
  // is the last hop of "Proxy → hk-1".
  EXPECT_EQ(first.total, (TrafficVolume{100, 1000}));
  EXPECT_EQ(first.apps.at("/usr/bin/curl"), (TrafficVolume{100, 1000}));
  EXPECT_EQ(first.nodes.at("hk-1"), (TrafficVolume{100, 1000}));
  s.connections[0].uploadBytes = 150;
  s.connections[1].downloadBytes = 1500;
  auto second = acc.ingest(s, session, session, [](const ConnectionTelemetry&) { return std::string("app"); });
  // Upload grew by 50 on c and download by 500 on old: once old has a baseline, its growth counts
  // too. The function passed here replaces the path with "app" as the key.
  EXPECT_EQ(second.total, (TrafficVolume{50, 500}));
  EXPECT_EQ(second.apps.at("app"), (TrafficVolume{50, 500}));
  acc.reset();
  // After the reset the session starts at 5000 ms, later than both connections, so their bytes set
  // a baseline again and nothing is added.
  EXPECT_EQ(acc.ingest(s, date_from_unix_ms(5000), date_from_unix_ms(5000), {}).total, TrafficVolume{});
}

// The total follows the engine's counters, so what a connection moved
// between two snapshots counts even when it is no longer listed.
TEST(TrafficAccumulator, TotalsFollowTheEngineCounters) {
  const auto s1 = date_from_unix_ms(1000), s2 = date_from_unix_ms(9000), at = date_from_unix_ms(20000);
  auto totals = [](std::uint64_t up, std::uint64_t down) {
    NetworkTelemetrySnapshot s;
    s.uploadTotal = up;
    s.downloadTotal = down;
    return s;
  };
  // One ingest call. An empty session means its start is unknown, and counted is what this call
  // alone must add, not a running total.
  struct Step {
    std::optional<Date> session;
    NetworkTelemetrySnapshot snapshot;
    bool resetBefore;
    TrafficVolume counted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the first case the download counter goes from 100 to 4194404, so 4194304 is added with no
  // connection listed. When a counter drops, as from 10 to 4, the difference would be negative, so
  // the new value 4 counts in full. With an unknown session the first snapshot adds 0, and 15 - 10
  // = 5 follows.
  const std::vector<Case> cases = {
      {"a download that ended between snapshots", {{s1, totals(10, 100), false, {10, 100}},
                                                  {s1, totals(12, 4194404), false, {2, 4194304}}}},
      {"the first snapshot of a session counts the counters in full", {{s1, totals(5, 4194304), false, {5, 4194304}}}},
      {"a reset within the session only sets the baseline", {{s1, totals(10, 100), false, {10, 100}},
                                                            {s1, totals(20, 200), true, {0, 0}},
                                                            {s1, totals(25, 260), false, {5, 60}}}},
      {"a new session after a reset counts in full", {{s1, totals(10, 100), false, {10, 100}},
                                                      {s2, totals(3, 30), true, {3, 30}}}},
      {"a new session counts from its own zero", {{s1, totals(10, 100), false, {10, 100}},
                                                  {s2, totals(50, 500), false, {50, 500}}}},
      {"counters that went down belong to a new engine", {{s1, totals(10, 100), false, {10, 100}},
                                                          {s1, totals(4, 40), false, {4, 40}}}},
      {"an unknown session counts from the second snapshot", {{std::nullopt, totals(10, 100), false, {0, 0}},
                                                              {std::nullopt, totals(15, 130), false, {5, 30}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new accumulator per case keeps one case's baseline out of the next.
    TrafficStatisticsAccumulator acc;
    for (const auto& step : c.steps) {
      if (step.resetBefore) acc.reset();
      EXPECT_EQ(acc.ingest(step.snapshot, step.session, at, {}).total, step.counted);
    }
  }
}

// Parts come from the listed connections; the total never reads less.
TEST(TrafficAccumulator, TheTotalIsNeverLessThanItsParts) {
  TrafficStatisticsAccumulator acc;
  const auto session = date_from_unix_ms(1000);
  NetworkTelemetrySnapshot s;
  s.connections = {{NetworkTelemetryTransport::tcp, "a.com", 443, 0, 0, 2000, "", "", "hk-1", "", "/usr/bin/curl"}};
  (void)acc.ingest(s, session, session, {});
  s.uploadTotal = 100;
  s.downloadTotal = 100;
  s.connections[0].downloadBytes = 300;  // read a moment after the counters
  auto added = acc.ingest(s, session, session, {});
  // The download counter grew by 100 but the connection by 300, so each direction takes the larger
  // value: 100 up from the counters, 300 down from the connection.
  EXPECT_EQ(added.total, (TrafficVolume{100, 300}));
  EXPECT_EQ(added.nodes.at("hk-1"), (TrafficVolume{0, 300}));
}

// With the engine's flow table the parts are its entries' growth, so a
// connection that ended between two snapshots is in every split and the
// parts add up to the total.
TEST(TrafficAccumulator, FlowsSplitTheTotalEndedConnectionsIncluded) {
  TrafficStatisticsAccumulator acc;
  const auto session = date_from_unix_ms(1000);
  auto snapshot = [](std::uint64_t curlDown, std::uint64_t wgetDown) {
    NetworkTelemetrySnapshot s;
    s.flows = {{10, curlDown, 1, "", "/usr/bin/curl", "Backup → DIRECT"},
               {20, wgetDown, 2, "", "/usr/bin/wget", "Proxy → hk-1"}};
    // The counters are the sums of the two entries, 10 + 20 up and both downloads, so the splits
    // have to add up to the total.
    s.uploadTotal = 30;
    s.downloadTotal = curlDown + wgetDown;
    return s;
  };
  auto first = acc.ingest(snapshot(100, 200), session, session, {});
  EXPECT_EQ(first.total, (TrafficVolume{30, 300}));
  // Apps are keyed by the program's path, nodes by the last hop of the route.
  EXPECT_EQ(first.apps.at("/usr/bin/curl"), (TrafficVolume{10, 100}));
  EXPECT_EQ(first.nodes.at("hk-1"), (TrafficVolume{20, 200}));
  // No connection is listed: the download ended between the snapshots.
  auto second = acc.ingest(snapshot(100 + 4194304, 200), session, session, {});
  EXPECT_EQ(second.total, (TrafficVolume{0, 4194304}));
  // wget's entry did not grow, so it must be missing from the maps, not present with zero.
  EXPECT_EQ(second.apps, (std::map<std::string, TrafficVolume>{{"/usr/bin/curl", {0, 4194304}}}));
  EXPECT_EQ(second.nodes, (std::map<std::string, TrafficVolume>{{"DIRECT", {0, 4194304}}}));
}

// Recording that starts in the middle of a session counts only what comes
// after, in the total and in every split.
TEST(TrafficAccumulator, RecordingCountsFromTheMomentItStarts) {
  TrafficStatisticsAccumulator acc;
  const auto session = date_from_unix_ms(1000), on = date_from_unix_ms(50000);
  NetworkTelemetrySnapshot s;
  s.uploadTotal = 1000;
  s.downloadTotal = 31000000;
  s.flows = {{1000, 31000000, 1, "", "/usr/bin/curl", "DIRECT"}};
  s.connections = {{NetworkTelemetryTransport::tcp, "a.com", 443, 1000, 31000000, 2000, "", "", "DIRECT", "", "/usr/bin/curl"}};
  // Recording starts at 50000 ms, long after the session began at 1000, so the bytes already on
  // the counters must not count.
  acc.reset(on);
  auto first = acc.ingest(s, session, on, {});
  EXPECT_EQ(first.total, TrafficVolume{});
  EXPECT_TRUE(first.apps.empty() && first.nodes.empty());
  s.downloadTotal += 12600000;
  // Flow and connection both grow by the same 12600000 bytes. The splits below expect that number
  // once, so the two sources must not be added together.
  s.flows[0].second += 12600000;
  s.connections[0].downloadBytes += 12600000;
  auto second = acc.ingest(s, session, date_from_unix_ms(60000), {});
  EXPECT_EQ(second.total, (TrafficVolume{0, 12600000}));
  EXPECT_EQ(second.apps.at("/usr/bin/curl"), (TrafficVolume{0, 12600000}));
  EXPECT_EQ(second.nodes.at("DIRECT"), (TrafficVolume{0, 12600000}));
  // A session that begins after recording started counts in full.
  NetworkTelemetrySnapshot fresh;
  fresh.downloadTotal = 500;
  fresh.flows = {{0, 500, 1, "", "/usr/bin/curl", "DIRECT"}};
  // This session starts at 70000 ms, after the recording start at 50000, so the full 500 counts
  // although the earlier counter was far higher.
  EXPECT_EQ(acc.ingest(fresh, date_from_unix_ms(70000), date_from_unix_ms(71000), {}).total, (TrafficVolume{0, 500}));
}

// Builds a configured group whose memberCount agrees with its members, so a test cannot set the
// two apart by mistake.
ProxyGroupConfigurationSummary group(std::string name, std::string type, std::vector<std::string> members,
                                     std::vector<std::string> providers = {}) {
  ProxyGroupConfigurationSummary g;
  g.name = std::move(name);
  g.type = std::move(type);
  g.members = std::move(members);
  g.memberCount = static_cast<std::int64_t>(g.members.size());
  g.providers = std::move(providers);
  return g;
}

std::vector<std::string> names(const std::vector<ProxyGroupConfigurationSummary>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.name);
  return out;
}

TEST(ProxyConnectionReadinessPolicy, EntryGroupsCarryTheRoutes) {
  using Policy = ProxyConnectionReadinessPolicy;
  struct Case {
    std::vector<ProxyGroupConfigurationSummary> groups;
    std::vector<std::string> verified;
  };
  // In the first case Auto is a member of Proxy and Proxy a member of Media, so Media is the one
  // group no other group contains.
  const std::vector<Case> cases = {
      {{group("Proxy", "select", {"Auto", "hk", "DIRECT"}), group("Auto", "url-test", {"hk", "jp"}),
        group("Media", "select", {"Proxy", "jp"})},
       {"Media"}},
      // A GLOBAL group names every group but is no route of the rules.
      {{group("GLOBAL", "select", {"Proxy", "Media"}), group("Proxy", "select", {"hk"}),
        group("Media", "select", {"jp"})},
       {"Proxy", "Media"}},
      // Only a cycle leaves no entry group: then every group.
      {{group("A", "select", {"B"}), group("B", "select", {"A"})}, {"A", "B"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    ProfileConfigurationSummary summary;
    summary.proxyGroups = c.groups;
    EXPECT_EQ(names(Policy::groupsToVerify(summary)), c.verified);
  }

  ProfileConfigurationSummary summary;
  // The type is spelled "URL-Test" here and "url-test" above, so matching must ignore case.
  summary.proxyGroups = {group("Proxy", "select", {"Auto", "hk"}), group("Auto", "URL-Test", {"hk", "jp"})};
  auto automatic = Policy::routeIntent("Auto", summary);
  EXPECT_EQ(automatic.behavior, Policy::RouteIntent::Behavior::automatic);
  ASSERT_TRUE(automatic.automaticChild);
  EXPECT_EQ(automatic.automaticChild->name, "Auto");
  EXPECT_EQ(Policy::routeIntent("hk", summary).behavior, Policy::RouteIntent::Behavior::manual);
  EXPECT_EQ(Policy::routeIntent("Proxy", summary).behavior, Policy::RouteIntent::Behavior::manual);

  // Fastest first, each member once, the member in use ahead on a tie;
  // the engine's list wins over the configured one.
  ProxyLatencyState latency{{{"a", 80}, {"b", 40}, {"c", 80}, {"d", std::nullopt}}};
  // b leads with 40; a and c tie at 80 and c is in use; d has no measurement and goes last. The
  // second "a" is dropped, and "x" is ignored because the engine's list is not empty.
  EXPECT_EQ(Policy::orderedRouteCandidates("c", {"x"}, {"a", "b", "c", "d", "a"}, latency),
            (std::vector<std::string>{"b", "c", "a", "d"}));
  // There is no engine list, so the configured "d", "a" is used; a has a measurement and moves
  // ahead of d.
  EXPECT_EQ(Policy::orderedRouteCandidates(std::nullopt, {"d", "a"}, {}, latency),
            (std::vector<std::string>{"a", "d"}));
  using M = Policy::ProbeMeasurement;
  // a is faster at 50 but answered 200, not 204. c and d tie at 60 and the earlier one wins.
  EXPECT_EQ(Policy::fastestSuccessfulProbe({{"a", 50, 200}, {"b", 90, 204}, {"c", 60, 204}, {"d", 60, 204}}),
            (M{"c", 60, 204}));
  // No status and status 503 both fail, however short the time.
  EXPECT_FALSE(Policy::fastestSuccessfulProbe({{"a", 50, std::nullopt}, {"b", 10, 503}}));
}

TEST(InitialProxySelectionPolicy, KeepsWhatTheProfileCanStillTake) {
  ProfileConfigurationSummary summary;
  // Airport lists a provider, so a stored node that is not among its configured members can still
  // be valid.
  summary.proxyGroups = {group("Proxy", "select", {"hk", "jp"}), group("Airport", "select", {"DIRECT"}, {"feed"}),
                         group("Auto", "url-test", {"hk", "jp"})};
  const ProxySelections stored = {{"Proxy", "jp"},       // kept
                                  {"Auto", "sg"},        // no longer a member
                                  {"Airport", "feed-7"}, // a provider's node, which only the engine knows
                                  {"Gone", "hk"}};       // no longer a group
  // sg is dropped because Auto has no providers that could supply it.
  EXPECT_EQ(InitialProxySelectionPolicy::selections(stored, summary),
            (ProxySelections{{"Proxy", "jp"}, {"Airport", "feed-7"}}));
  EXPECT_TRUE(InitialProxySelectionPolicy::selections({}, summary).empty());

  // A member left is a route of its own unless it is a built-in policy.
  for (const char* member : {"Tokyo", "Auto", "direct-ish"})
    EXPECT_TRUE(InitialProxySelectionPolicy::isRouteCandidate(member)) << member;
  // The empty name is no route either. "direct-ish" above shows that a built-in must match as a
  // whole name.
  for (const char* member : {"", "DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"})
    EXPECT_FALSE(InitialProxySelectionPolicy::isRouteCandidate(member)) << member;
}

TEST(ProxySwitchLog, RecordsAndFoldsRepeats) {
  ProxySwitchLog log;
  ProxySwitchEvent away{ProxySwitchEvent::Kind::switchedAway, "Auto", "a", "b", date_from_unix_ms(1)};
  log.record(away);
  // The same switch at a later time folds into the last entry, which then takes the new time.
  away.at = date_from_unix_ms(2);
  log.record(away);
  log.record({ProxySwitchEvent::Kind::returnedToPreferred, "Auto", "b", "a", date_from_unix_ms(3)});
  ASSERT_EQ(log.events().size(), 2u);
  EXPECT_EQ(log.events()[0].at, date_from_unix_ms(2));
  EXPECT_TRUE(log.events("Other").empty());
  // Each event has a different third field, so none of the 150 folds, and the log must drop
  // entries to stay at kCapacity.
  for (int i = 0; i < 150; ++i) log.record({ProxySwitchEvent::Kind::switchedAway, "G", std::to_string(i), "x", {}});
  EXPECT_EQ(log.events().size(), ProxySwitchLog::kCapacity);
}

TEST(SubscriptionUsageAlert, Evaluates) {
  const auto now = date_from_unix_ms(1'000'000'000'000);
  // Of a quota of 100, used is the download part, with no upload. Without days_left the plan has
  // no expiry date.
  auto usage = [&](std::uint64_t used, std::optional<int> days_left) {
    SubscriptionUsage u{0, used, 100, std::nullopt, now};
    if (days_left) u.expiresAt = now + std::chrono::days(*days_left);
    return std::optional<SubscriptionUsage>(u);
  };
  using A = SubscriptionUsageAlert;
  EXPECT_EQ(SubscriptionUsageAlertPolicy::evaluate(std::nullopt, now), std::nullopt);
  EXPECT_EQ(SubscriptionUsageAlertPolicy::evaluate(usage(10, 30), now), A::normal);
  EXPECT_EQ(SubscriptionUsageAlertPolicy::evaluate(usage(95, 30), now), A::trafficLow);
  EXPECT_EQ(SubscriptionUsageAlertPolicy::evaluate(usage(10, 2), now), A::expiringSoon);
  // In the last two cases two states hold at once: used-up traffic outranks a near expiry, and a
  // passed expiry outranks used-up traffic. Zero days left means expiresAt equals now, which
  // already counts as expired.
  EXPECT_EQ(SubscriptionUsageAlertPolicy::evaluate(usage(100, 2), now), A::trafficUsedUp);
  EXPECT_EQ(SubscriptionUsageAlertPolicy::evaluate(usage(100, 0), now), A::expired);
}

TEST(UpdateAvailability, FollowsItsEvents) {
  using S = UpdateAvailability::State;
  using E = UpdateAvailability::Event;
  UpdateAvailability u;
  u = u.applying(E::checkStarted);
  EXPECT_EQ(u.state, S::checking);
  u = u.applying(E::foundUpdate, "2.0");
  EXPECT_EQ(u, (UpdateAvailability{S::available, "2.0"}));
  // A new check must not hide an update already found.
  EXPECT_EQ(u.applying(E::checkStarted), u);
  EXPECT_EQ(u.applying(E::dismissed).state, S::upToDate);
  UpdateAvailability checking{S::checking, {}};
  // A failed check leaves nothing known, so the state is unknown rather than upToDate.
  EXPECT_EQ(checking.applying(E::checkFailed).state, S::unknown);
}

// Records the steps in call order and mixes the outcomes: a failure for the network
// configurations, a restart request for the deactivation, and success for the rest.
struct RecordingPerformer : UninstallStepPerforming {
  std::vector<UninstallStep> performed;
  UninstallStepOutcome perform(const UninstallStep& step) override {
    performed.push_back(step);
    if (step.kind == UninstallStep::Kind::networkConfigurations) return UninstallStepOutcome::failed("denied");
    if (step.kind == UninstallStep::Kind::deactivation) return UninstallStepOutcome::needsRestart();
    return UninstallStepOutcome::completed();
  }
};

TEST(AppUninstaller, PlansInOrderAndRunsEveryStep) {
  using K = UninstallStep::Kind;
  auto plan = AppUninstaller::plan(true, {std::string(AppConstants::tunnelBundleIdentifier)});
  EXPECT_EQ(plan, (std::vector<UninstallStep>{{K::disconnect, {}},
                                              {K::networkConfigurations, {}},
                                              {K::loginItem, {}},
                                              {K::deactivation, std::string(AppConstants::tunnelBundleIdentifier)},
                                              {K::userData, {}},
                                              {K::moveToTrash, {}}}));
  // With false and no identifiers, two of the six steps drop out.
  EXPECT_EQ(AppUninstaller::plan(false, {}).size(), 4u);
  RecordingPerformer performer;
  auto report = AppUninstaller::run(plan, performer);
  EXPECT_EQ(performer.performed, plan);  // a failure does not stop the run
  // The restart request comes from the deactivation step and is not counted among the failures,
  // which hold just the denied one.
  EXPECT_TRUE(report.needsRestart);
  EXPECT_TRUE(report.networkRemovalFailed);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].reason, "denied");

  // A provider left in place keeps the program as a configuration does;
  // the other steps' failures do not.
  struct FailingOne final : UninstallStepPerforming {
    K failing;
    explicit FailingOne(K k) : failing(k) {}
    UninstallStepOutcome perform(const UninstallStep& step) override {
      return step.kind == failing ? UninstallStepOutcome::failed("no") : UninstallStepOutcome::completed();
    }
  };
  // kept is the expected networkRemovalFailed. It is true when the deactivation or the network
  // configurations fail.
  for (auto [kind, kept] : {std::pair{K::deactivation, true}, std::pair{K::networkConfigurations, true},
                            std::pair{K::loginItem, false}, std::pair{K::userData, false},
                            std::pair{K::moveToTrash, false}}) {
    FailingOne one(kind);
    auto r = AppUninstaller::run(plan, one);
    EXPECT_EQ(r.networkRemovalFailed, kept) << static_cast<int>(kind);
    EXPECT_EQ(r.failures.size(), 1u);
  }
}

TEST(ProviderDiagnosticAccumulator, CountsFromSeveralThreads) {
  ProviderDiagnosticAccumulator acc(date_from_unix_ms(7), "tun");
  std::vector<std::thread> threads;
  // Four threads of 1000 rounds call the same object with no lock here, so a lost update would
  // show as a count below 4000.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        acc.recordServed();
        acc.record(ProxySelectionProviderFailure::unavailable);
      }
    });
  // Joining first means the snapshot sees every thread's counts.
  for (auto& t : threads) t.join();
  acc.record(ProviderDiagnosticAccumulator::Counter::reloadFailure);
  auto s = acc.snapshot();
  EXPECT_EQ(s.messagesServed, 4000u);
  // unavailable has index 1; index 0 stays at zero, so these failures did not spill into its
  // counter.
  EXPECT_EQ(s.failuresByCode[1], 4000u);
  EXPECT_EQ(s.failuresByCode[0], 0u);
  EXPECT_EQ(s.reloadFailures, 1u);
  EXPECT_EQ(s.startedAtUnixMilliseconds, 7u);
  EXPECT_EQ(s.engineMode, "tun");
}

TEST(ConnectionValues, EngineModeFromBundleIdentifier) {
  EXPECT_EQ(network_engine_mode(AppConstants::transparentProxyBundleIdentifier), NetworkEngineMode::transparent);
  EXPECT_EQ(network_engine_mode(AppConstants::tunnelBundleIdentifier), NetworkEngineMode::tun);
  // An unknown identifier and a missing one both give no mode.
  EXPECT_EQ(network_engine_mode(std::string_view("other")), std::nullopt);
  EXPECT_EQ(network_engine_mode(std::nullopt), std::nullopt);
  // The numeric values are pinned, so a new enumerator that shifts either of these fails the test.
  EXPECT_EQ(static_cast<int>(ConnectionQuality::incomplete), 3);
  EXPECT_EQ(static_cast<int>(ConnectionFailureContext::connectionUnconfirmed), 3);
}

}  // namespace
}  // namespace kit
