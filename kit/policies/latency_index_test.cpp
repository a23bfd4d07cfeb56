/*
 * Tests the latency index through its public calls, mostly on one small set of nested groups, and
 * the reading a view derives from results. The index tests store figures with merge, let
 * aggregateChildGroups carry them upwards, and compare measurement and state with values worked
 * out by hand. Steps inside a test build on each other, so their order matters.
 */
#include "kit/policies/latency_index.h"

#include <gtest/gtest.h>

namespace kit {
namespace {

using M = ProxyLatencyMeasurement;

// Two levels of nesting: Outer holds Proxy, which holds Auto. hk-1 sits in both Proxy and Auto, so
// one merge must reach two groups.
ProxyLatencyIndex sample_index() {
  ProxyLatencyIndex index;
  index.beginRun({{"Proxy", {"Auto", "hk-1", "DIRECT"}}, {"Auto", {"hk-1", "jp-1"}}, {"Outer", {"Proxy"}}});
  return index;
}

TEST(ProxyLatencyIndex, MergesIntoEveryGroupAndAggregatesNestedGroups) {
  auto index = sample_index();
  // Auto and Proxy are left out as groups, and hk-1 appears once although two groups hold it.
  EXPECT_EQ(index.probeTargets(), (std::vector<std::string>{"hk-1", "DIRECT", "jp-1"}));
  EXPECT_EQ(index.groups("hk-1"), (std::vector<std::string>{"Proxy", "Auto"}));
  EXPECT_EQ(index.merge("hk-1", M::reachable(80)), (std::vector<std::string>{"Proxy", "Auto"}));
  EXPECT_TRUE(index.merge("nobody", M::verified(1)).empty());
  index.merge("jp-1", M::verified(40));

  // Auto's best member (jp-1, verified) becomes its figure in Proxy, and
  // then Proxy's best in Outer.
  auto changed = index.aggregateChildGroups();
  // Auto takes the lower of 80 and 40, and Outer then takes the lower of Proxy's 40 and 80. Outer
  // is listed after Proxy, so one pass settles both.
  EXPECT_EQ(changed, (std::vector<std::string>{"Proxy", "Outer"}));
  EXPECT_EQ(index.measurement("Auto", "Proxy"), M::verified(40));
  EXPECT_TRUE(index.isVerified("Auto", "Proxy"));
  EXPECT_EQ(index.measurement("Proxy", "Outer"), M::verified(40));
  EXPECT_TRUE(index.aggregateChildGroups().empty());  // settled

  // DIRECT is missing because it has no figure yet; Auto leads because the order is that of the
  // member list.
  EXPECT_EQ(index.state("Proxy"), (ProxyLatencyState{{{"Auto", 40}, {"hk-1", 80}}}));
  index.recordDirect("DIRECT", M::unreachable(), "Proxy");
  // A failed measurement is a result without a delay, unlike the missing entry before it.
  EXPECT_EQ(index.state("Proxy").results.back(), (ProxyLatencyResult{"DIRECT", std::nullopt}));
  index.clear("hk-1", "Proxy");
  EXPECT_EQ(index.measurement("hk-1", "Proxy"), std::nullopt);
  // Clearing hk-1 in Proxy leaves its separate figure in Auto.
  EXPECT_EQ(index.measurement("hk-1", "Auto"), M::reachable(80));
  index.clear("Auto");
  EXPECT_TRUE(index.state("Auto").results.empty());
  index.beginRun({{"Proxy", {"a"}}});
  // Proxy's old figures are still stored, but its only member is now "a", which has none.
  EXPECT_TRUE(index.state("Proxy").results.empty());
}

TEST(ProxyLatencyIndex, AllUnreachableChildrenAndCyclesEnd) {
  ProxyLatencyIndex index;
  // A and B contain each other. Only y has a figure, a failure, so B becomes unreachable in A, A
  // then becomes unreachable in B, and the next pass finds nothing to change.
  index.beginRun({{"A", {"B", "x"}}, {"B", {"A", "y"}}});
  index.merge("y", M::unreachable());
  index.aggregateChildGroups();  // must end despite the cycle
  EXPECT_EQ(index.measurement("B", "A"), M::unreachable());
}

// A new run (every node test and engine answer starts one) keeps the
// figures of the nodes it does not measure again.
TEST(ProxyLatencyIndex, ANewRunKeepsTheFiguresItDoesNotMeasureAgain) {
  auto index = sample_index();
  index.merge("hk-1", M::reachable(80));
  index.merge("jp-1", M::verified(40));
  index.beginRun({{"Proxy", {"Auto", "hk-1", "DIRECT"}}, {"Auto", {"hk-1", "jp-1"}}, {"Outer", {"Proxy"}}});
  index.merge("hk-1", M::verified(70));
  // hk-1 shows the new 70 in place of 80, while jp-1 keeps 40 from before the second beginRun.
  EXPECT_EQ(index.state("Auto"), (ProxyLatencyState{{{"hk-1", 70}, {"jp-1", 40}}}));
  // A member the live list no longer holds is not shown.
  index.beginRun({{"Auto", {"jp-1"}}});
  EXPECT_EQ(index.state("Auto"), (ProxyLatencyState{{{"jp-1", 40}}}));
}

TEST(ProxyLatencyIndex, ARefusalIsKeptApartFromATimeout) {
  auto index = sample_index();
  index.merge("hk-1", M::refused());
  index.merge("jp-1", M::unreachable());
  EXPECT_EQ(index.measurement("hk-1", "Auto")->delay(), std::nullopt);
  // Neither entry has a delay; the last field alone separates the refusal from the time-out.
  EXPECT_EQ(index.state("Auto"),
            (ProxyLatencyState{{{"hk-1", std::nullopt, true}, {"jp-1", std::nullopt, false}}}));
  // A group none of whose members answered has no figure in its parent.
  index.aggregateChildGroups();
  // One refusal and one time-out leave no best time, so the parent gets unreachable, not refused.
  EXPECT_EQ(index.measurement("Auto", "Proxy"), M::unreachable());
}

TEST(ProxyLatencyReading, ResolvesEveryCase) {
  // Three kinds of entry: a delay, none, and none with the refused flag. "c" is absent on purpose,
  // for the untested case.
  ProxyLatencyState results{{{"a", 12}, {"b", std::nullopt}, {"r", std::nullopt, true}}};
  using K = ProxyLatencyReading::Kind;
  EXPECT_EQ(ProxyLatencyReading::resolve("a", results, false), (ProxyLatencyReading{K::responded, 12}));
  EXPECT_EQ(ProxyLatencyReading::resolve("b", results, false).kind, K::timedOut);
  EXPECT_EQ(ProxyLatencyReading::resolve("r", results, false).kind, K::refused);
  // A test in progress wins over a stored refusal, and below over a stored delay.
  EXPECT_EQ(ProxyLatencyReading::resolve("r", results, true).kind, K::testing);
  EXPECT_EQ(ProxyLatencyReading::resolve("c", results, false).kind, K::untested);
  EXPECT_EQ(ProxyLatencyReading::resolve("a", results, true).kind, K::testing);
  // Without any results a member reads as untested, the same as one missing from them.
  EXPECT_EQ(ProxyLatencyReading::resolve("a", std::nullopt, false).kind, K::untested);
}

}  // namespace
}  // namespace kit
