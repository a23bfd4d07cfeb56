#include "skarn-lib/app/dispatcher/statistics_manager.h"
#include "skarn-lib/app/dispatcher/heap_return.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/testing/null_stream.h"
#include "skarn-lib/common/utils/sanitizers.h"

namespace skarn::app::dispatcher {
namespace {

using runtime::sync_wait;

using proxy::testing::NullStream;

struct ManagerFixture : ::testing::Test {
  asio::io_context ioc;
  std::shared_ptr<StatisticsManager> manager = StatisticsManager::create_without_ticker();
  std::vector<std::unique_ptr<TrackedStream>> streams;

  TrackedStream& open(std::string app, std::vector<std::string> chain, std::size_t upload,
                      std::string host = "example.org") {
    auto s = std::make_unique<TrackedStream>(std::make_unique<NullStream>());
    for (auto& c : chain) s->append_to_chain(c);
    session::Session sess;
    sess.destination = *session::SocksAddr::domain(host, 443);
    sess.source_app = session::SourceApp{"sig." + app, "/bin/" + app};
    sync_wait(ioc, s->register_tracking(sess, manager));
    if (upload) {
      std::vector<char> data(upload);
      sync_wait(ioc, s->write_some(asio::buffer(data)));
    }
    streams.push_back(std::move(s));
    return *streams.back();
  }
};

TEST_F(ManagerFixture, ConnectionsWithoutTrafficLeaveNoFlow) {
  open("a", {"DIRECT"}, 0);
  streams.clear();
  manager->inspect_flows([](const FlowTable& f) { EXPECT_EQ(f.size(), 0u); });
}

TEST_F(ManagerFixture, SameAppAndChainShareAFlowEntry) {
  open("a", {"DIRECT"}, 10);
  open("a", {"DIRECT"}, 20);
  open("a", {"ss", "Proxy"}, 5);
  streams.clear();
  manager->inspect_flows([](const FlowTable& f) {
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f.find(FlowKey{"sig.a", "/bin/a", {"DIRECT"}})->upload, 30u);
    EXPECT_EQ(f.find(FlowKey{"sig.a", "/bin/a", {"ss", "Proxy"}})->upload, 5u);
  });
}

TEST_F(ManagerFixture, EndingConnectionsPruneButKeepLiveFlows) {
  for (int i = 0; i < 2048; ++i) open("app" + std::to_string(i), {"DIRECT"}, 1);
  auto& live = open("live", {"DIRECT"}, 7);
  auto live_tracker = live.tracker();
  // Move the live one to the front so the others end around it.
  std::unique_ptr<TrackedStream> keep = std::move(streams.back());
  streams.pop_back();
  open("last", {"DIRECT"}, 1);
  streams.clear();  // 2049 ended flows: the 2049th ending prunes to 1536
  manager->inspect_flows([](const FlowTable& f) {
    EXPECT_LE(f.size(), FlowTable::kPruneAbove);
    EXPECT_GE(f.size(), FlowTable::kPruneTo);
  });
  keep.reset();
  manager->inspect_flows([](const FlowTable& f) {
    EXPECT_NE(f.find(FlowKey{"sig.live", "/bin/live", {"DIRECT"}}), nullptr);
  });
}

TEST_F(ManagerFixture, EndedConnectionsAreKeptNewestLastUpToTheLimit) {
  open("a", {"DIRECT"}, 10, "first.example");
  open("a", {"DIRECT"}, 20, "second.example");
  auto closed_id = streams.back()->tracker()->id;
  EXPECT_TRUE(manager->close(closed_id));  // on request: kept once, not again when the wrapper goes
  streams.clear();
  auto closed = manager->closed_connections();
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0]->id, closed_id);
  EXPECT_EQ(closed[1]->session.destination.host(), "first.example");
  EXPECT_EQ(closed[1]->upload.load(), 10u);

  for (std::size_t i = 0; i < StatisticsManager::kMaxClosedConnections; ++i) open("a", {"DIRECT"}, 0);
  EXPECT_EQ(manager->close_all(), StatisticsManager::kMaxClosedConnections);
  closed = manager->closed_connections();
  EXPECT_EQ(closed.size(), StatisticsManager::kMaxClosedConnections);
  EXPECT_EQ(closed.front()->session.destination.host(), "example.org");  // the oldest two were dropped
  EXPECT_EQ(manager->connection_count(), 0u);

  // Compacted, the list holds new records of the same connections.
  manager->compact_closed();
  auto compacted = manager->closed_connections();
  ASSERT_EQ(compacted.size(), closed.size());
  for (std::size_t i = 0; i < closed.size(); ++i) {
    EXPECT_NE(compacted[i], closed[i]);
    EXPECT_EQ(compacted[i]->id, closed[i]->id);
    EXPECT_EQ(compacted[i]->session, closed[i]->session);
    EXPECT_EQ(compacted[i]->upload.load(), closed[i]->upload.load());
    EXPECT_EQ(compacted[i]->chain->names(), closed[i]->chain->names());
    EXPECT_EQ(compacted[i]->start, closed[i]->start);
  }
}

TEST_F(ManagerFixture, SnapshotJson) {
  auto& s = open("a", {"ss", "Proxy"}, 42);
  auto json = manager->snapshot().to_json();
  EXPECT_EQ(json["uploadTotal"], 42);
  EXPECT_EQ(json["downloadTotal"], 0);
  EXPECT_GT(json["memory"].get<std::uint64_t>(), 0u);
  ASSERT_EQ(json["connections"].size(), 1u);
  const auto& c = json["connections"][0];
  EXPECT_EQ(c["id"], id_string(s.tracker()->id));
  EXPECT_EQ(c["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(c["upload"], 42);
  EXPECT_EQ(c["chains"], nlohmann::ordered_json({"ss", "Proxy"}));
  EXPECT_EQ(c["metadata"]["host"], "example.org");
  EXPECT_EQ(c["rule"], "");
  EXPECT_TRUE(c.contains("start"));
  EXPECT_TRUE(c.contains("rulePayload"));

  // A later view keeps the fixed parts and shows the counts and chain as
  // they are now.
  s.tracker()->upload += 8;
  s.tracker()->chain->append("Outer");
  const auto again = manager->snapshot().to_json()["connections"][0];
  EXPECT_EQ(again["upload"], 50);
  EXPECT_EQ(again["chains"], nlohmann::ordered_json({"ss", "Proxy", "Outer"}));
  EXPECT_EQ(again["id"], c["id"]);
  EXPECT_EQ(again["metadata"], c["metadata"]);
  EXPECT_EQ(again["start"], c["start"]);
}

// A snapshot does not own its records: those that leave the table while it
// is held (ended, closed, all closed, their closed-list copies compacted
// away) stay readable until it goes, and are freed then.
TEST_F(ManagerFixture, SnapshotKeepsRecordsThatLeaveWhileItIsHeld) {
  for (int i = 0; i < 4; ++i) open("a", {"DIRECT"}, 10 + i, "host" + std::to_string(i) + ".example");
  std::weak_ptr<TrackerInfo> first = streams[0]->tracker();
  auto held = manager->snapshot();
  auto copy = held;  // copies share the pin
  const std::string before = held.json_text();
  EXPECT_TRUE(manager->close(streams[1]->tracker()->id));
  streams.erase(streams.begin());  // ended by its wrapper
  EXPECT_EQ(manager->close_all(), 2u);
  streams.clear();
  for (std::size_t i = 0; i < StatisticsManager::kMaxClosedConnections; ++i) {
    open("b", {"DIRECT"}, 0);
  }
  streams.clear();  // the four fall off the closed list
  manager->compact_closed();
  EXPECT_FALSE(first.expired());
  held = Snapshot{};
  EXPECT_EQ(copy.json_text(), before);
  copy = Snapshot{};
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(manager->snapshot().connections.size(), 0u);
}

// The kept buffer of the connections view: an answer still being sent is
// never written over by the next view, one already sent is written again,
// and an engine nobody asks keeps none after kViewKeepTicks ticks.
TEST_F(ManagerFixture, ConnectionsViewTextReusesItsBufferOnlyOnceSentAndLetsItGoWhenIdle) {
  auto& s = open("a", {"Proxy"}, 42);
  auto held = manager->connections_view_text();
  const std::string sent = *held;
  EXPECT_EQ(nlohmann::ordered_json::parse(sent)["connections"],
            manager->snapshot().to_json()["connections"]);

  s.tracker()->upload += 8;
  auto next = manager->connections_view_text();
  EXPECT_NE(next.get(), held.get());
  EXPECT_EQ(*held, sent);  // not written over while it is held
  EXPECT_EQ(nlohmann::ordered_json::parse(*next)["connections"][0]["upload"], 50);

  const std::string* buffer = next.get();
  held.reset();
  next.reset();
  EXPECT_EQ(manager->connections_view_text().get(), buffer);  // sent, so written again

  std::weak_ptr<const std::string> kept = manager->connections_view_text();
  for (int i = 1; i < StatisticsManager::kViewKeepTicks; ++i) manager->tick();
  EXPECT_FALSE(kept.expired());
  manager->tick();
  EXPECT_TRUE(kept.expired());
}

TEST_F(ManagerFixture, TelemetryLimits) {
  for (int i = 0; i < 130; ++i) open("app" + std::to_string(i), {"DIRECT"}, 1 + i);
  auto none = manager->telemetry(0);
  EXPECT_TRUE(none.connections.empty());
  EXPECT_EQ(none.flows.size(), 130u);
  EXPECT_EQ(none.upload_total, 130u * 131u / 2u);

  auto many = manager->telemetry(1000);
  ASSERT_EQ(many.connections.size(), 128u);
  EXPECT_EQ(many.connections.front().upload, 130u);  // busiest first
  EXPECT_EQ(many.connections.back().upload, 3u);
}

TEST_F(ManagerFixture, TelemetryFlowsLiveFirstAtMost256) {
  for (int i = 0; i < 200; ++i) open("ended" + std::to_string(i), {"DIRECT"}, 10);
  streams.clear();
  for (int i = 0; i < 100; ++i) open("live" + std::to_string(i), {"DIRECT"}, 1);
  auto t = manager->telemetry(10);
  ASSERT_EQ(t.flows.size(), 256u);
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(t.flows[i].live) << i;
  for (std::size_t i = 100; i < t.flows.size(); ++i) {
    EXPECT_FALSE(t.flows[i].live);
    if (i > 100) EXPECT_GE(t.flows[i - 1].activity, t.flows[i].activity);  // most recent first
  }
  // Reported flows carry the report mark.
  manager->inspect_flows([&](const FlowTable& f) {
    std::size_t marked = 0;
    for (const auto& [k, e] : f.entries()) marked += e.report_mark == f.activity_counter();
    EXPECT_EQ(marked, 256u);
  });
}

TEST(StatisticsTickerTest, TicksAtOnceAndStopsWithItsToken) {
  asio::io_context ioc;
  runtime::CancellationToken token;
  auto manager = StatisticsManager::create(ioc.get_executor(), token.child());
  manager->add_upload(500);
  manager->add_download(70);
  ioc.run_one();  // the ticker's first, immediate tick
  EXPECT_EQ(manager->upload_speed(), 500u);
  EXPECT_EQ(manager->download_speed(), 70u);
  token.cancel();
  ioc.run();  // returns: the ticker ended
  EXPECT_EQ(manager->upload_total(), 500u);
}

// Ticks keep a one-second cadence while they run on time or a little late;
// a stalled tick restarts the cadence from when it ran, so the next one
// still measures about a second of traffic.
TEST(StatisticsTickerTest, NextDeadlineKeepsTheCadenceAndRestartsAfterAStall) {
  using std::chrono::milliseconds;
  const std::chrono::steady_clock::time_point due{std::chrono::seconds(100)};
  struct Case {
    milliseconds late;
    milliseconds next_after_due;
  };
  const std::vector<Case> cases = {
      {milliseconds(0), milliseconds(1000)},     // on time
      {milliseconds(30), milliseconds(1000)},    // a little late: cadence kept
      {milliseconds(499), milliseconds(1000)},
      {milliseconds(500), milliseconds(1500)},   // stalled: a second after it ran
      {milliseconds(2300), milliseconds(3300)},  // several seconds: no burst of ticks
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_tick_deadline(due, due + c.late) - due, c.next_after_due) << c.late.count() << " ms late";
  }
}

// The heap goes back once a burst has mostly ended, once per burst: not for
// a few ended connections, not while most of the peak is still open.
TEST(HeapReturnPolicyTest, TrimsOnceWhenABurstHasMostlyEnded) {
  constexpr std::size_t kMin = HeapReturnPolicy::kMinEnded;
  struct Step {
    std::size_t live;
    bool trim;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"small engine never trims", {{0, false}, {100, false}, {0, false}, {kMin - 1, false}, {0, false}}},
      {"burst ends in two steps", {{0, false}, {10000, false}, {6000, false}, {5000, true}, {4900, false}, {0, true}}},
      {"next burst after a trim", {{4 * kMin, false}, {0, true}, {3 * kMin, false}, {kMin, true}, {kMin, false}}},
      {"half of a big peak still open", {{10000, false}, {5001, false}, {9000, false}, {4999, true}}},
      // The fall was seen while a wave was still closing, or the next one
      // opening: what is left ends too small to fall on its own.
      {"rest of a burst ends after its fall",
       {{1000, false}, {150, true}, {0, false}, {0, true}, {0, false}, {0, false}}},
      {"rest of a burst trickles", {{1000, false}, {300, true}, {200, false}, {100, true}, {90, false}}},
      {"a new burst while settling", {{1000, false}, {150, true}, {900, false}, {900, false}, {100, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeapReturnPolicy policy;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(policy.observe(c.steps[i].live), c.steps[i].trim) << "step " << i;
    }
  }
}

// Free heap left by a burst nobody counted goes back when there is enough
// of it: resident memory falls, and a small amount is left alone.
TEST(HeapReturnPolicyTest, FreeHeapHeldGoesBackWhenThereIsEnough) {
  IdleHeapCheck check;
  std::size_t due = 0;
  for (std::size_t i = 0; i < 3 * IdleHeapCheck::kPeriodTicks; ++i) due += check.due();
  EXPECT_EQ(due, 3u);
#if SKARN_ASAN || SKARN_TSAN
  // A sanitizer's allocator serves malloc there: glibc holds no free heap
  // to count or give back (mallinfo2 reports none).
  GTEST_SKIP() << "malloc is the sanitizer's allocator, not glibc's";
#endif
  auto resident = [] {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, rss = 0;
    statm >> pages >> rss;
    return rss * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  };
  EXPECT_FALSE(return_free_heap_if_held(std::size_t(1) << 40));
  constexpr std::size_t kBlocks = 64 * 1024, kBlock = 1024;
  std::vector<char*> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    std::memset(blocks.back(), 1, kBlock);
  }
  // The last one, taken from the top of the heap, stays: the allocator
  // cannot just shrink its top over the freed blocks.
  char* above = blocks.back();
  blocks.pop_back();
  for (char* b : blocks) std::free(b);
  const std::size_t before = resident();
  ASSERT_GE(free_heap_bytes(), kBlocks * kBlock / 2);
  EXPECT_TRUE(return_free_heap_if_held(IdleHeapCheck::kMinFreeBytes));
  EXPECT_LT(resident() + kBlocks * kBlock / 2, before);
  std::free(above);
}

}  // namespace
}  // namespace skarn::app::dispatcher
