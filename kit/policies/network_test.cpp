/*
 * Tests the recovery coordinator, the network settings plans and the uplink detector without
 * touching the real network. Recovery tests run on a manual clock: a trigger posts work, the test
 * moves the clock to run it, and a recorder gathers the events and attempts. Uplink tests feed a
 * made-up route table, address list and index lookup through the detector's source. The expected
 * strings, masks and event sequences pin the behaviour callers see.
 */
#include <gtest/gtest.h>

#include "kit/policies/network_recovery.h"
#include "kit/policies/network_settings_plan.h"
#include "kit/policies/physical_uplink.h"

namespace kit {
namespace {

using namespace std::chrono_literals;
using Event = NetworkRecoveryEvent;
using K = NetworkRecoveryEvent::Kind;

TEST(NetworkSettingsPlan, TunnelAddressesRoutesAndBypass) {
  TunnelConfiguration configuration;
  configuration.ipv6Address = "fd00:a37e:0:1::1";
  auto bypass = BypassNetworkSettingsPlan::make(BypassPolicy::empty()
                                                    .adding(*BypassRule::parse("203.0.113.0/24", "a"))
                                                    ->adding(*BypassRule::parse("2001:db8::/32", "b"))
                                                    ->adding(*BypassRule::parse("Example.com", "c"))
                                                    .value());
  ASSERT_TRUE(bypass.ok());
  // back() is the policy's own rule, since make puts the local networks first.
  EXPECT_EQ(bypass->ipv4ExcludedRoutes.back(), (IPv4Route{"203.0.113.0", "255.255.255.0"}));
  EXPECT_EQ(bypass->ipv6ExcludedRoutes.back(), (IPv6Route{"2001:db8::", 32}));
  // The domain was given as "Example.com" and is expected in lower case.
  EXPECT_EQ(bypass->excludedDomains, std::vector<std::string>{"example.com"});

  auto plan = PacketTunnelNetworkSettingsPlan::make(configuration, *bypass);
  EXPECT_EQ(plan.ipv4Addresses, std::vector<std::string>{"198.18.0.1"});
  EXPECT_EQ(plan.ipv4SubnetMasks, std::vector<std::string>{"255.255.0.0"});
  EXPECT_EQ(plan.mtu, 1500u);
  EXPECT_EQ(plan.ipv4IncludedRoutes, (std::vector<IPv4Route>{{"0.0.0.0", "0.0.0.0"}}));
  EXPECT_FALSE(plan.ipv6Addresses.has_value());
  // The bypass holds IPv6 routes, yet none may show while ipv6Enabled is false.
  EXPECT_TRUE(plan.ipv6ExcludedRoutes.empty());
  EXPECT_EQ(plan.dnsServers, configuration.packetFlowDNSServers());

  configuration.ipv6Enabled = true;
  plan = PacketTunnelNetworkSettingsPlan::make(configuration, *bypass);
  ASSERT_TRUE(plan.ipv6Addresses.has_value());
  EXPECT_EQ(*plan.ipv6Addresses, std::vector<std::string>{"fd00:a37e:0:1::1"});
  EXPECT_EQ(plan.ipv6NetworkPrefixLengths, std::vector<std::uint8_t>{64});
}

TEST(NetworkSettingsPlan, MasksAndVirtualOverlay) {
  // 0 and 32 are the edges where a plain 32-bit shift would be undefined.
  for (unsigned p : {0u, 1u, 8u, 12u, 16u, 31u, 32u}) EXPECT_EQ(ipv4_prefix_from_mask(*ipv4_mask_from_prefix(p)), p);
  EXPECT_FALSE(ipv4_mask_from_prefix(33));
  EXPECT_FALSE(ipv4_prefix_from_mask("255.0.255.0"));
  EXPECT_FALSE(ipv4_prefix_from_mask("nonsense"));
  for (auto [address, overlay] : std::vector<std::pair<const char*, bool>>{
           {"198.18.0.0", true}, {"198.19.255.255", true}, {"198.20.0.0", false}, {"10.0.0.0", false},
           {"fd00:a37e:0:1::", true}, {"fd00::", false}, {"not an address", false}})
    EXPECT_EQ(PacketTunnelNetworkSettingsPlan::isVirtualOverlayRoute(address), overlay) << address;
}

// Collects what a coordinator does. The callbacks capture this, so a Recorder must stay where it
// was built, and clock must be declared before coordinator because members are initialized in that
// order.
struct Recorder {
  std::vector<Event> events;
  std::vector<std::pair<std::string, std::uint32_t>> performed;
  std::vector<bool> verdicts;  // consumed front to back; false when empty
  std::shared_ptr<ManualScheduler> clock = std::make_shared<ManualScheduler>();
  std::shared_ptr<NetworkRecoveryCoordinator> coordinator = NetworkRecoveryCoordinator::make(
      NetworkRecoveryCoordinator::defaultDelays(), 1500ms, clock,
      [this](const std::string& reason, std::uint32_t attempt) { performed.emplace_back(reason, attempt); },
      [this] {
        if (verdicts.empty()) return false;
        bool v = verdicts.front();
        verdicts.erase(verdicts.begin());
        return v;
      },
      [this](const Event& e) { events.push_back(e); });
};

TEST(NetworkRecoveryCoordinator, DebouncesRetriesAndRecovers) {
  Recorder r;
  // Attempt 1 fails and attempt 2 passes.
  r.verdicts = {false, true};
  r.coordinator->trigger("pathChanged", true);
  r.clock->run_due();
  EXPECT_EQ(r.events, (std::vector<Event>{{K::started, "pathChanged", 0}}));
  r.clock->advance(1499ms);
  EXPECT_TRUE(r.performed.empty());
  // A burst within the debounce is one run with the last reason.
  r.coordinator->trigger("physicalLinkChanged", true);
  // The second trigger restarted the 1500 ms debounce at 1499 ms, so the attempt is due at 2999
  // ms; this step stops at 2998.
  r.clock->advance(1499ms);
  EXPECT_TRUE(r.performed.empty());
  r.clock->advance(1ms);
  ASSERT_EQ(r.performed.size(), 1u);
  EXPECT_EQ(r.performed[0], (std::pair<std::string, std::uint32_t>{"physicalLinkChanged", 1}));
  // The first default delay is 1 s, so this brings attempt 2.
  r.clock->advance(1s);
  EXPECT_EQ(r.events, (std::vector<Event>{{K::started, "pathChanged", 0},
                                          {K::coalesced, "physicalLinkChanged", 0},
                                          {K::attemptFailed, "physicalLinkChanged", 1},
                                          {K::recovered, "physicalLinkChanged", 2}}));
  EXPECT_FALSE(r.coordinator->active());
}

TEST(NetworkRecoveryCoordinator, ExhaustsAfterEveryDelayAndCancels) {
  Recorder r;
  r.coordinator->trigger("wake", true);
  // Attempts fall at 1.5, 2.5, 5.5 and 15.5 s; verdicts is empty, so every verify answers false.
  r.clock->advance(1500ms + 1s + 3s + 10s);
  ASSERT_EQ(r.performed.size(), 4u);
  EXPECT_EQ(r.events.back(), (Event{K::exhausted, "wake", 4}));

  Recorder c;
  c.coordinator->trigger("appMessage", true);
  // One second is still inside the 1.5 s debounce, so cancel must drop the armed timer.
  c.clock->advance(1s);
  c.coordinator->cancel("sleep");
  c.clock->advance(1h);
  EXPECT_TRUE(c.performed.empty());
  EXPECT_EQ(c.events.back(), (Event{K::cancelled, "sleep", 0}));
  c.coordinator->cancel("stopTunnel");  // nothing running: no event
  c.clock->run_due();
  // The two events are started and cancelled.
  EXPECT_EQ(c.events.size(), 2u);
}

TEST(NetworkRecoveryHealthPolicy, GroupsAndReachability) {
  EXPECT_TRUE(NetworkRecoveryHealthPolicy::probeGroups(RoutingMode::direct).empty());
  auto groups = NetworkRecoveryHealthPolicy::probeGroups(RoutingMode::rule);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].group, "GLOBAL");
  // The probe would answer false, but with no groups it is not asked.
  EXPECT_TRUE(NetworkRecoveryHealthPolicy::isReachable({}, [](auto&, auto&) { return std::optional<bool>(false); }));
  EXPECT_FALSE(NetworkRecoveryHealthPolicy::isReachable(groups, [](auto&, auto&) { return std::optional<bool>(); }));
  EXPECT_TRUE(NetworkRecoveryHealthPolicy::isReachable(groups, [](auto&, auto&) { return std::optional<bool>(true); }));
}

TEST(PhysicalUplinkDetector, DefaultRouteOutsideTheTunnel) {
  // skarn0 holds the first default route but is excluded below, so eth0 is next. The source lambda
  // reads table by reference, so assigning table later changes what the detector sees.
  std::string table =
      "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n"
      "skarn0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n"
      "eth0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\n";
  PhysicalUplinkDetector::Source source{
      [&] { return table; },
      [] { return std::vector<InterfaceAddress>{{"eth0", "10.0.0.9"}, {"eth0", "10.0.0.2"}, {"wlan0", "192.168.1.2"}}; },
      [](const std::string& name) { return name == "eth0" ? 2u : name == "skarn0" ? 7u : 0u; }};
  auto uplink = PhysicalUplinkDetector::currentPhysicalUplink(source, {"skarn0"});
  ASSERT_TRUE(uplink);
  EXPECT_EQ(*uplink, (PhysicalUplink{"eth0", 2}));
  // The two eth0 addresses are listed out of order and come back sorted; wlan0's is left out.
  EXPECT_EQ(PhysicalUplinkDetector::pathSignature(source, uplink), "eth0#2|10.0.0.2,10.0.0.9");
  table = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\n";
  EXPECT_FALSE(PhysicalUplinkDetector::currentPhysicalUplink(source, {"skarn0"}));
  EXPECT_EQ(PhysicalUplinkDetector::pathSignature(source, std::nullopt), "none");
}

}  // namespace
}  // namespace kit
