#include "skarn-lib/app/dispatcher/flow_table.h"

#include <gtest/gtest.h>

#include <limits>

namespace skarn::app::dispatcher {
namespace {

FlowKey key(int n, std::vector<std::string> chain = {"DIRECT"}) {
  return FlowKey{"id." + std::to_string(n), "/bin/app" + std::to_string(n), std::move(chain)};
}

TEST(FlowTableTest, RecordsAggregateAndNumberActivity) {
  FlowTable t;
  t.record_traffic(key(1), 10, 20);
  t.record_traffic(key(1), 5, 5);
  t.record_traffic(key(1, {"ss", "Proxy"}), 1, 1);
  ASSERT_EQ(t.size(), 2u);
  const FlowEntry* e = t.find(key(1));
  EXPECT_EQ(e->upload, 15u);
  EXPECT_EQ(e->download, 25u);
  EXPECT_EQ(e->activity, 2u);
  EXPECT_EQ(e->insertion, 1u);
  EXPECT_EQ(t.find(key(1, {"ss", "Proxy"}))->insertion, 2u);
  EXPECT_EQ(t.activity_counter(), 3u);
}

TEST(FlowTableTest, TotalsSaturate) {
  FlowTable t;
  const auto max = std::numeric_limits<std::uint64_t>::max();
  t.record_traffic(key(1), max - 5, 1);
  t.record_traffic(key(1), 100, 1);
  EXPECT_EQ(t.find(key(1))->upload, max);
  EXPECT_EQ(t.find(key(1))->download, 2u);
}

TEST(FlowTableTest, PruneKeepsLiveKeysAndStopsAt1536) {
  FlowTable t;
  for (int i = 0; i < 2049; ++i) t.record_traffic(key(i), 1, 1);
  FlowKeySet live;
  for (int i = 0; i < 2049; i += 7) live.insert(key(i));  // 293 live flows, some of the oldest
  t.prune(live);
  EXPECT_EQ(t.size(), FlowTable::kPruneTo);
  for (const auto& k : live) EXPECT_NE(t.find(k), nullptr);
  // Least recently active go first: the newest non-live flow survived.
  EXPECT_NE(t.find(key(2048 - 1)), nullptr);
  EXPECT_EQ(t.find(key(1)), nullptr);
}

TEST(FlowTableTest, PruneTakesAlreadyReportedFlowsFirst) {
  FlowTable t;
  for (int i = 0; i < 2049; ++i) t.record_traffic(key(i), 1, 1);
  // The newest 600 were reported after their last traffic: they go before
  // older flows that were never reported, the least recently active first;
  // 513 must go to reach 1536.
  for (int i = 1449; i < 2049; ++i) t.find(key(i))->report_mark = t.activity_counter();
  t.prune({});
  EXPECT_EQ(t.size(), FlowTable::kPruneTo);
  for (int i = 1449; i < 1962; ++i) EXPECT_EQ(t.find(key(i)), nullptr) << i;
  for (int i = 1962; i < 2049; ++i) EXPECT_NE(t.find(key(i)), nullptr) << i;
  EXPECT_NE(t.find(key(0)), nullptr);
  EXPECT_NE(t.find(key(1448)), nullptr);
}

TEST(FlowTableTest, PruneWithTooFewCandidatesRemovesThemAllAndStaysAbove) {
  FlowTable t;
  FlowKeySet live;
  for (int i = 0; i < 2100; ++i) {
    t.record_traffic(key(i), 1, 1);
    if (i >= 100) live.insert(key(i));
  }
  t.prune(live);
  EXPECT_EQ(t.size(), 2000u);

  FlowTable small;
  for (int i = 0; i < 2048; ++i) small.record_traffic(key(i), 1, 1);
  small.prune({});
  EXPECT_EQ(small.size(), 2048u);  // not above the limit: untouched
}

}  // namespace
}  // namespace skarn::app::dispatcher
