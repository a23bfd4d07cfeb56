// Preparation's clean-up of the bypass policy and termination's wait for
// the traffic statistics on disk.
#include <gtest/gtest.h>

#include <future>

#include "desktop/model/statistics/traffic_statistics_model.h"
#include "desktop/model/telemetry/telemetry_model.h"
#include "desktop/model/tunnel/model_test_fixture.h"

namespace app {
namespace {

using testing::ModelFixture;
using Kind = TunnelState::Kind;

// Numbers the rules b1, b2 and so on in argument order. Each text must be one that
// BypassRule::parse accepts, since its result is dereferenced directly.
kit::BypassPolicy bypass(std::initializer_list<const char*> destinations) {
  kit::BypassPolicy policy;
  int n = 0;
  for (const char* d : destinations) policy.rules.push_back(*kit::BypassRule::parse(d, "b" + std::to_string(++n)));
  return policy;
}

// Keeps the rule order and leaves the identifiers out, so comparisons with it cover which
// destinations remain and in what sequence.
std::vector<std::string> destinations(const kit::BypassPolicy& policy) {
  std::vector<std::string> out;
  for (const auto& r : policy.rules) out.push_back(r.destination);
  return out;
}

TEST(BypassPolicySanitizing, DropsOnlyAddressRangesInsideTheTunnelsOwn) {
  const auto policy = bypass({"10.0.0.0/8", "198.18.0.0/15", "198.19.255.1", "198.20.0.0/16", "198.16.0.0/13",
                              "fd00:a37e::/64", "fd00:a37e:1::1", "fd00::/8", "2001:db8::/32", "example.com",
                              "198.18.0.0.example"});
  // A network that starts outside the overlay is kept even when it covers
  // it: only the address is tested.
  EXPECT_EQ(destinations(TunnelManager::sanitizedBypassPolicy(policy)),
            (std::vector<std::string>{"10.0.0.0/8", "198.20.0.0/16", "198.16.0.0/13", "fd00::/8", "2001:db8::/32",
                                      "example.com", "198.18.0.0.example"}));
  EXPECT_EQ(TunnelManager::sanitizedBypassPolicy(kit::BypassPolicy::empty()), kit::BypassPolicy::empty());
}

TEST(BypassPolicySanitizing, PreparationPublishesTheCleanedPolicyAndSavesItOnce) {
  ModelFixture f;
  f.resources->storedBypass = bypass({"10.0.0.0/8", "198.18.1.0/24", "example.com"});
  f.make();
  f.run(f.model->prepare());
  EXPECT_EQ(f.model->state(), TunnelState::of(Kind::disconnected));
  EXPECT_EQ(destinations(f.model->bypassPolicy), (std::vector<std::string>{"10.0.0.0/8", "example.com"}));
  EXPECT_EQ(f.resources->bypassSaves, 1);
  EXPECT_EQ(f.resources->storedBypass, f.model->bypassPolicy);

  // Later preparations of the process do not read it again.
  f.model->releaseManager();
  f.resources->storedBypass = bypass({"172.16.0.0/12"});
  f.run(f.model->prepare());
  EXPECT_EQ(f.resources->bypassLoads, 1);
  EXPECT_EQ(destinations(f.model->bypassPolicy), (std::vector<std::string>{"10.0.0.0/8", "example.com"}));

  // A clean policy is not saved; a failed save keeps the cleaned one.
  ModelFixture g;
  g.resources->storedBypass = bypass({"10.0.0.0/8"});
  g.make();
  g.run(g.model->prepare());
  EXPECT_EQ(g.resources->bypassSaves, 0);
  ModelFixture h;
  // The first rule falls inside the tunnel's range, so a save is attempted and fails. Preparation
  // still reaches disconnected, with the cleaned rules in force for this process.
  h.resources->storedBypass = bypass({"198.18.0.0/16", "10.0.0.0/8"});
  h.resources->failBypassSave = kit::make_error("unavailable", "The settings folder cannot be written.");
  h.make();
  h.run(h.model->prepare());
  EXPECT_EQ(destinations(h.model->bypassPolicy), (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_EQ(h.model->state(), TunnelState::of(Kind::disconnected));
}

// A failed load is handled more strictly than a failed save: without a policy to work from,
// preparation stops and the model ends as failed with no manager.
TEST(BypassPolicySanitizing, AnUnreadablePolicyFailsThePreparation) {
  ModelFixture f;
  f.resources->failBypassLoad = kit::make_error("corrupt", "The stored bypass rules is damaged.");
  f.make();
  f.run(f.model->prepare());
  EXPECT_TRUE(f.model->state().is(Kind::failed));
  EXPECT_EQ(f.model->failureContext(), kit::ConnectionFailureContext::networkConfiguration);
  EXPECT_EQ(f.model->manager(), nullptr);
  // Nothing after the load ran: no extension was activated.
  EXPECT_TRUE(f.activator.activated.empty());
}

TEST(Termination, WaitsUntilTheTrafficStatisticsAreOnDisk) {
  ModelFixture f;
  (void)f.defaults.set(TunnelManager::kNetworkEngineModeKey, std::string("tun"));
  f.make();
  const auto groupPath = f.dir.path() / "group";
  f.model->statistics().attachStore(
      kit::TrafficStatisticsStore::applicationSupport(kit::AppGroupRoot::open(groupPath).value()));
  f.model->setTrafficStatisticsEnabled(true);
  f.run(f.model->prepare());
  // Started detached because connecting needs scheduler time to pass; the advance below supplies
  // it.
  std::move(f.model->setEnabled(true)).detach();
  f.scheduler.advance(1s);
  ASSERT_EQ(f.model->state(), TunnelState::of(Kind::connected));
  f.model->stopTelemetryPolling();  // the test hands in the snapshots itself

  kit::ConnectionTelemetry c;
  c.destination = "example.com";
  c.destinationPort = 443;
  // One millisecond past the current wall time, so the connection begins after the tunnel came up.
  c.startedAtUnixMilliseconds = kit::unix_ms(f.scheduler.wall_now()) + 1;
  c.chain = "Proxy → Node A";
  c.uploadBytes = 100;
  c.downloadBytes = 1000;
  kit::NetworkTelemetrySnapshot snapshot;
  snapshot.connections = {c};
  f.model->telemetry().applyTelemetrySnapshot(snapshot);
  // Uses the model's own calendar, so the key names the same day the ledger files the traffic
  // under, whatever the time zone. It is taken before the loops below move the clock.
  const auto day = kit::TrafficStatisticsLedger::dayKey(f.scheduler.wall_now(), f.model->statistics().calendar);

  // The writer is held: what termination saves waits behind it, and so
  // does termination.
  std::promise<void> release;
  // A shared_future can be copied and waited on through a const copy, so the callback can hold it
  // by value.
  std::shared_future<void> held = release.get_future().share();
  // This callback blocks the thread it runs on until the test calls set_value, so it has to run on
  // a thread other than the test's.
  f.model->statistics().writer()->whenFlushed([held] { held.wait(); });
  std::optional<bool> stopped;
  // The coroutine reaches its captures through this lambda object, so `quit` is a named local that
  // lives until the detached task has ended, not a temporary.
  auto quit = [&]() -> Task<void> { stopped = co_await f.model->disconnectForApplicationTermination(); };
  std::move(quit()).detach();
  // Twenty scheduler seconds go by with the writer held, enough to show that termination does not
  // give up within that time.
  for (int i = 0; i < 20; ++i) {
    f.scheduler.wait_for_posted(std::chrono::milliseconds(5));
    f.scheduler.advance(1s);
  }
  EXPECT_FALSE(stopped);
  release.set_value();
  // With the writer free, its completion still has to be posted back to the scheduler, so each
  // turn waits briefly for posted work and then moves the clock.
  while (!stopped) {
    f.scheduler.wait_for_posted(std::chrono::milliseconds(20));
    f.scheduler.advance(100ms);
  }
  EXPECT_TRUE(*stopped);
  // Read at once, without waiting for the writer: the ledger is there.
  auto stored = kit::TrafficStatisticsStore::applicationSupport(kit::AppGroupRoot::open(groupPath).value()).loadResult();
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->days.count(day));
  // The snapshot's 100 bytes up and 1000 down are the day's whole total, so the traffic was
  // counted exactly once.
  EXPECT_EQ(stored->days.at(day).total, (kit::TrafficVolume{100, 1000}));
}

}  // namespace
}  // namespace app
