/*
 * Checks a smart group from the inside out: the learning state alone, then pattern guessing and
 * scoring, then whole handlers. The handler tests run against fake members, a list provider and a
 * record table, drive asynchronous calls to completion on one io_context, and look at the
 * handler's state, the log and the recorded waits. Ages, decay and save ticks are exact because
 * time comes from a ManualClock that the tests advance themselves.
 */
#include "skarn-lib/proxy/group/smart.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/group/group_testing.h"

namespace skarn::proxy::group {
namespace {

using namespace std::chrono_literals;
using testing::FakeMember;
using testing::ListProvider;
using testing::RecordTable;

// A host that parses as an address with its port becomes an IP destination, anything else a
// domain. The fixed default source makes calls with the same host and port share one session key.
// The parse results are dereferenced unchecked, so the arguments must be valid.
session::Session tcp_to(const std::string& host, std::uint16_t port, const char* source = "192.168.1.20:52311") {
  session::Session s;
  s.source = *session::SocketAddr::parse(source);
  if (auto ip = session::SocketAddr::parse(host + ":" + std::to_string(port))) {
    s.destination = *ip;
  } else {
    s.destination = *session::SocksAddr::domain(host, port);
  }
  return s;
}

TEST(SmartState, PenaltiesGrowOnFailureShrinkOnSuccessAndDecay) {
  ManualClock clock;
  SmartState state;
  auto value = [&] { return state.learned.penalty.at("A").value; };
  // Each failure makes (v + 1) x 2, hence 2, 6 and 14. The 9999 passed along plays no part in the
  // penalty.
  state.record_attempt(clock, "A", "h", std::nullopt, false, 9999);
  EXPECT_DOUBLE_EQ(value(), 2);
  state.record_attempt(clock, "A", "h", std::nullopt, false, 9999);
  EXPECT_DOUBLE_EQ(value(), 6);
  state.record_attempt(clock, "A", "h", std::nullopt, false, 9999);
  EXPECT_DOUBLE_EQ(value(), 14);
  state.record_attempt(clock, "A", "h", std::nullopt, true, 30);
  EXPECT_DOUBLE_EQ(value(), 14 * 0.2);

  SmartState fresh;
  fresh.record_attempt(clock, "B", "h", std::nullopt, false, 9999);  // 2
  clock.advance(10s);
  fresh.prune(clock);
  EXPECT_DOUBLE_EQ(fresh.learned.penalty.at("B").value, 1);  // one half-life
  EXPECT_EQ(fresh.learned.penalty.at("B").last_update_secs, clock.unix_seconds());
  // One second past kPenaltyLifetimeSecs, so prune zeroes the value and then erases the entry.
  fresh.learned.penalty["B"].last_update_secs = clock.unix_seconds() - 301;
  fresh.prune(clock);
  EXPECT_FALSE(fresh.learned.penalty.count("B"));
}

TEST(SmartState, SiteHistoriesKeepTheNewestTenAndExpire) {
  ManualClock clock;
  SmartState state;
  // Delays 0 to 11 overfill the ten places, pushing out 0 and 1. The failure after them pushes out
  // an outcome but no delay, so ten delays stay beside nine successes and one failure.
  for (int i = 0; i < 12; ++i) state.record_attempt(clock, "A", "h", "10.0.0.1", true, i);
  state.record_attempt(clock, "A", "h", "10.0.0.1", false, 9999);
  const auto& site = state.learned.site_stats.at("A").at("h");
  EXPECT_EQ(site.delay_history, (std::deque<double>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(site.success_history.size(), 10u);
  EXPECT_FALSE(site.success_history.back());
  EXPECT_EQ(state.learned.site_stats.at("A").at("10.0.0.1"), site);  // the IP keeps the same

  clock.advance(300s);
  // B is recorded 300 s later, so at the second prune it is 1 s old while A's sites are 301 s old.
  state.record_attempt(clock, "B", "other", std::nullopt, true, 5);
  state.prune(clock);  // A's sites are exactly 300 s old: kept
  EXPECT_TRUE(state.learned.site_stats.count("A"));
  clock.advance(1s);
  state.prune(clock);
  EXPECT_FALSE(state.learned.site_stats.count("A"));  // its only sites went: so did it
  EXPECT_TRUE(state.learned.site_stats.count("B"));
}

TEST(SmartState, TrafficIsCountedOnlyForSessionsBeingConnected) {
  ManualClock clock;
  SmartState state;
  const auto session = tcp_to("203.0.113.7", 443);
  EXPECT_EQ(smart_session_key(session), "TCP:192.168.1.20:52311->203.0.113.7:443");
  state.record_request(clock, session);
  state.record_connected(clock, session);
  EXPECT_TRUE(state.request_times.empty());
  EXPECT_FALSE(state.traffic_stats(clock, session));

  state.begin_connection(clock, session);
  state.record_request(clock, session);
  clock.advance(2s);
  state.record_connected(clock, session);
  auto stats = state.traffic_stats(clock, session);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->bytes_uploaded, 500u);
  EXPECT_EQ(stats->bytes_downloaded, 500u);
  EXPECT_DOUBLE_EQ(stats->average_throughput, 500);
  EXPECT_DOUBLE_EQ(stats->peak_throughput, 500);  // 1000 / 2 s
  EXPECT_DOUBLE_EQ(stats->request_frequency, 1.0 / 60);
  EXPECT_TRUE(stats->is_bidirectional);

  // The session is now 302 s old. Its start is dropped, and the other three maps follow because
  // they keep only keys with a start.
  clock.advance(300s);
  state.prune(clock);
  EXPECT_TRUE(state.session_starts.empty());
  EXPECT_TRUE(state.traffic_counters.empty() && state.request_times.empty() && state.throughput_samples.empty());
}

TEST(SmartSelect, TrafficPatternsAndTheirWeights) {
  const auto video = tcp_to("myvideo.test", 8080);
  TrafficStats stats;
  stats.bytes_uploaded = 10'000;
  stats.bytes_downloaded = 2'000'000;
  stats.connection_duration = 900s;
  stats.average_throughput = 2'010'000.0 / 900;
  stats.request_frequency = 1.0 / 60;
  auto guess = analyze_traffic_pattern(stats, video.destination);
  EXPECT_EQ(guess.pattern, TrafficPattern::VideoStreaming);
  // The name gives 0.2, a down share of about 0.995 gives 0.3 and 900 s gives 0.25. The average of
  // some 2233 bytes per second earns nothing here, and Messaging comes close with 0.4 + 0.3 = 0.7.
  EXPECT_NEAR(guess.confidence, 0.75, 1e-9);
  const auto weights = choose_weights(stats, video, "S");
  // 2,010,000 bytes fall in the 1.2 step, and 0.5 x 1.2 = 0.6. The other weights stay unscaled.
  EXPECT_NEAR(weights.delay, 0.6, 1e-9);
  EXPECT_EQ(weights.loss, 4000);
  EXPECT_EQ(weights.alive_penalty, 10000);

  // Below 1024 bytes: no guess, the port's weights.
  TrafficStats small;
  small.bytes_uploaded = 1000;
  small.bytes_downloaded = 23;
  EXPECT_EQ(analyze_traffic_pattern(small, video.destination).pattern, TrafficPattern::Unknown);
  EXPECT_EQ(choose_weights(small, tcp_to("a.test", 443), "S"), (TuningWeights{0.7, 2000, 0.7, 8000}));
  // 1000 + 24 is exactly 1024, the first total that is scored. FileUpload and Messaging both reach
  // 0.4 with it.
  small.bytes_downloaded = 24;
  EXPECT_NE(analyze_traffic_pattern(small, video.destination).pattern, TrafficPattern::Unknown);

  // A tie goes to the pattern scored later: Messaging over WebBrowsing.
  TrafficStats tie;
  tie.bytes_uploaded = 100'000;
  tie.bytes_downloaded = 400'000;
  tie.connection_duration = 2000s;
  tie.average_throughput = 60'000;
  tie.is_bidirectional = true;
  // WebBrowsing: port 0.4 + com 0.1 + avg 0.2 = 0.7; Messaging: avg 0.4 + bidi 0.3 = 0.7.
  auto tied = analyze_traffic_pattern(tie, tcp_to("a.com", 443).destination);
  // A down share of 0.8 adds 0.3 to WebBrowsing and 2000 s adds 0.3 to Messaging, so by the code
  // both stand at 1.0 when the later row wins.
  EXPECT_EQ(tied.pattern, TrafficPattern::Messaging);

  session::Session udp = tcp_to("a.test", 1234);
  udp.network = session::Network::Udp;
  EXPECT_EQ(port_weights(udp), (TuningWeights{0.3, 3000, 0.3, 15000}));
  EXPECT_EQ(port_weights(tcp_to("a.test", 22)), (TuningWeights{1.2, 1000, 1.2, 5000}));
  EXPECT_EQ(port_weights(tcp_to("a.test", 1234)), TuningWeights{});
}

TEST(SmartSelect, ScoresFromRecordsHistoriesAndPenalties) {
  RecordTable records;
  ScoreInputs fresh;
  fresh.metrics = member_metrics(&records, "A");
  // No tests and no history: 9999 estimated delay + 1000 x 1 for full loss + 9999 rtt. The member
  // counts as alive, so no alive penalty is added.
  EXPECT_DOUBLE_EQ(smart_score(fresh, "S", "A"), 20998);

  // Same history, one dead: exactly the alive penalty more; a dead member's
  // last delay does not count.
  records.tested("A", 100);
  records.tested("B", 100);
  records.records["B"].alive = false;
  ScoreInputs a{member_metrics(&records, "A")};
  ScoreInputs b{member_metrics(&records, "B")};
  EXPECT_DOUBLE_EQ(a.metrics.delay_ms, 100);
  EXPECT_DOUBLE_EQ(b.metrics.delay_ms, 9999);
  // Levels the delays, so that being dead is the one difference left between the two scores.
  b.metrics.delay_ms = a.metrics.delay_ms;
  EXPECT_DOUBLE_EQ(smart_score(b, "S", "B") - smart_score(a, "S", "A"), 5000);
  a.bandwidth = 2.0;
  // The second score has the same metrics but no bandwidth, which isolates the term 2.0 x (100 x
  // 0.1) = 20.
  EXPECT_DOUBLE_EQ(smart_score(a, "S", "A") - smart_score(ScoreInputs{a.metrics}, "S", "A"), 0.2 * 100);

  SiteStats site;
  site.delay_history = {100, 120};
  site.success_history = {true, true};
  auto values = history_values(site, 0);
  EXPECT_EQ(values.trend, DelayTrend::Stable);  // two delays are always stable
  EXPECT_DOUBLE_EQ(values.success_rate, 1);
  // The mean is 110 and both delays lie 10 from it, so the population deviation is 10.
  EXPECT_DOUBLE_EQ(values.stability, 10);
  // The fitted slope is 100 ms per stored delay, far above the 0.5 limit; the reversed list gives
  // -100.
  site.delay_history = {100, 200, 300};
  EXPECT_EQ(history_values(site, 0).trend, DelayTrend::Degrading);
  site.delay_history = {300, 200, 100};
  EXPECT_EQ(history_values(site, 0).trend, DelayTrend::Improving);
}

// Builds handlers around fakes the tests can still reach. members_ keeps each fake by name so a
// test can make it fail after the group exists. A further make replaces provider_ and same-named
// members, so those fields then describe the latest group.
class SmartGroupTest : public ::testing::Test {
 protected:
  std::shared_ptr<SmartHandler> make(std::vector<std::string> names, std::optional<std::uint32_t> max_retries = {},
                                     SmartStatsStorePtr store = nullptr, bool spawn = false) {
    std::vector<AnyOutboundHandler> list;
    for (auto& name : names) {
      members_[name] = std::make_shared<FakeMember>(name, ioc_);
      list.push_back(members_[name]);
    }
    provider_ = std::make_shared<ListProvider>(list);
    SmartOptions options{{"S", std::nullopt, std::nullopt}, true, max_retries, std::nullopt};
    std::optional<asio::any_io_executor> executor;
    if (spawn) executor = ioc_.get_executor();
    return SmartHandler::create(options, {provider_}, records_, std::move(store), executor, clock_);
  }
  boost::asio::io_context ioc_;
  std::map<std::string, std::shared_ptr<FakeMember>> members_;
  std::shared_ptr<ListProvider> provider_;
  std::shared_ptr<RecordTable> records_ = std::make_shared<RecordTable>();
  // The back-off tests need waits that finish without the test advancing time; the saving test
  // puts in a clock built with false, whose waits stay pending.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(true);
};

TEST_F(SmartGroupTest, AFailingMemberIsRetriedWithBackOffUntilTheCountIsSpent) {
  auto group = make({"A"});
  members_["A"]->failure = std::make_error_code(std::errc::connection_refused);
  auto failed = runtime::sync_wait(ioc_, group->connect_stream(tcp_to("a.test", 1234), nullptr));
  ASSERT_FALSE(failed.ok());
  // The message names the allowed count, not the tries made: with no site statistics that is 5,
  // though A was connected to once.
  EXPECT_EQ(failed.error().display(), "smart proxy selection failed after 5 retries");
  EXPECT_EQ(members_["A"]->connects, 1);  // then picked again, already tried
  EXPECT_EQ(clock_->waits, (std::vector<std::chrono::milliseconds>{100ms}));
  EXPECT_DOUBLE_EQ(group->state().learned.penalty.at("A").value, 2);

  auto once = make({"B"}, 1);
  members_["B"]->failure = std::make_error_code(std::errc::connection_refused);
  clock_->waits.clear();
  auto one = runtime::sync_wait(ioc_, once->connect_stream(tcp_to("a.test", 1234), nullptr));
  EXPECT_EQ(one.error().display(), "smart proxy selection failed after 1 retries");
  EXPECT_EQ(clock_->waits, (std::vector<std::chrono::milliseconds>{100ms}));
}

TEST_F(SmartGroupTest, WaitsDoubleUpToFiveSecondsAcrossMembers) {
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back(fmt::format("m{}", i));
  // Eight members and eight retries let each fail once and reach the cap twice: 100 ms doubled six
  // times is 6400, cut to 5000.
  auto group = make(names, 8);
  for (auto& [name, member] : members_) member->failure = std::make_error_code(std::errc::connection_refused);
  auto failed = runtime::sync_wait(ioc_, group->connect_stream(tcp_to("a.test", 1234), nullptr));
  EXPECT_EQ(failed.error().display(), "smart proxy selection failed after 8 retries");
  EXPECT_EQ(clock_->waits,
            (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms}));
  for (auto& [name, member] : members_) EXPECT_EQ(member->connects, 1) << name;  // each penalised, then skipped
}

TEST_F(SmartGroupTest, ASuccessIsLearnedAndCarriesTheGroup) {
  auto group = make({"A", "B"});
  log::ScopedCapture capture;
  auto stream = runtime::sync_wait(ioc_, group->connect_stream(tcp_to("203.0.113.7", 1234), nullptr));
  ASSERT_TRUE(stream.ok());
  // Names run from the member outwards to the group. Both members score 20998 at first, and the
  // first listed wins.
  EXPECT_EQ((*stream)->chain()->names(), (std::vector<std::string>{"A", "S"}));  // a tie keeps member order
  EXPECT_TRUE(capture->contains("via A, delay: 0.00ms, attempts: 1"));
  EXPECT_TRUE(capture->has("S proxy A final score: 20998.0"));
  const auto state = group->state();
  // The host of an IP destination is its IP: the one site is recorded twice.
  EXPECT_EQ(state.learned.site_stats.at("A").at("203.0.113.7").success_history, (std::deque<bool>{true, true}));
  const auto key = smart_session_key(tcp_to("203.0.113.7", 1234));
  EXPECT_EQ(state.traffic_counters.at(key), (std::pair<std::uint64_t, std::uint64_t>{500, 500}));
  EXPECT_EQ(provider_->touches, 0);  // the smart group never touches

  // The failing first choice is penalised; the next connection prefers B.
  members_["A"]->failure = std::make_error_code(std::errc::connection_refused);
  auto retried = runtime::sync_wait(ioc_, group->connect_stream(tcp_to("b.test", 80), nullptr));
  ASSERT_TRUE(retried.ok());
  EXPECT_EQ((*retried)->chain()->names(), (std::vector<std::string>{"B", "S"}));
  // A now carries a penalty, and its history for b.test holds a failure and no delay, so its site
  // estimate is 9999 x 2 = 19998.
  auto next = runtime::sync_wait(ioc_, group->select(tcp_to("b.test", 80)));
  EXPECT_EQ(next->name(), "B");
}

TEST_F(SmartGroupTest, RetryCountFollowsTheSitesSuccessRate) {
  auto group = make({"A"});
  EXPECT_EQ(group->retry_count("h"), 5u);  // no statistics
  SmartState seeded;
  for (bool ok : {true, true}) seeded.record_attempt(*clock_, "A", "h", std::nullopt, ok, 10);
  // Built with the constructor and a ready state instead of create, which lets the test set the
  // site history directly.
  auto all_good = std::make_shared<SmartHandler>(SmartOptions{{"S", {}, {}}, true, {}, {}},
                                                 std::vector<ProxyProviderPtr>{provider_}, records_, clock_, seeded);
  // A success rate of 1 gives (2 - 1) x 3 = 3, and the rate of 0 further down gives 6.
  EXPECT_EQ(all_good->retry_count("h"), 3u);
  seeded.record_attempt(*clock_, "B", "h", std::nullopt, false, 9999);
  auto half = std::make_shared<SmartHandler>(SmartOptions{{"S", {}, {}}, true, {}, {}},
                                             std::vector<ProxyProviderPtr>{provider_}, records_, clock_, seeded);
  // The 0.5 is the mean of the members' rates, 1 for A and 0 for B; the three outcomes pooled
  // would be 2/3 and give 4.
  EXPECT_EQ(half->retry_count("h"), 5u);  // (2 - 0.5) x 3 = 4.5 rounds up
  SmartState bad;
  bad.record_attempt(*clock_, "A", "h", std::nullopt, false, 9999);
  auto none_good = std::make_shared<SmartHandler>(SmartOptions{{"S", {}, {}}, true, {}, {}},
                                                  std::vector<ProxyProviderPtr>{provider_}, records_, clock_, bad);
  EXPECT_EQ(none_good->retry_count("h"), 6u);
}

TEST_F(SmartGroupTest, WithoutMembersEveryPathFailsAlike) {
  auto group = make({});
  const auto s = tcp_to("a.test", 443);
  EXPECT_EQ(runtime::sync_wait(ioc_, group->connect_stream(s, nullptr)).error().display(),
            "no available proxy in smart group");
  EXPECT_EQ(runtime::sync_wait(ioc_, group->connect_datagram(s, nullptr)).error().display(),
            "no available proxy in smart group");
  EXPECT_EQ(runtime::sync_wait(ioc_, group->connect_stream_with_connector(s, nullptr, nullptr)).error().display(),
            "no available proxy in smart group");
  // This path reports that UDP is unsupported, a different error from the three above.
  EXPECT_EQ(runtime::sync_wait(ioc_, group->connect_datagram_with_connector(s, nullptr, nullptr)).error().display(),
            "udp relay not supported for Smart");
  EXPECT_FALSE(runtime::sync_wait(ioc_, group_map(group)).contains("now"));
}

// Keeps saved learning in a map that outlives any one group, so a second handler can load what the
// first saved, and counts the saves for the tick checks.
class MemoryStore final : public SmartStatsStore {
 public:
  std::optional<SmartStateData> load(const std::string& group) override {
    auto it = saved.find(group);
    if (it == saved.end()) return std::nullopt;
    return it->second;
  }
  void save(const std::string& group, SmartStateData data) override {
    ++saves;
    saved[group] = std::move(data);
  }
  std::map<std::string, SmartStateData> saved;
  int saves = 0;
};

TEST_F(SmartGroupTest, TheLearningIsSavedEveryThirtySecondsAndLoadedBack) {
  clock_ = std::make_shared<ManualClock>(false);
  auto store = std::make_shared<MemoryStore>();
  auto group = make({"A"}, {}, store, true);
  ioc_.poll();
  EXPECT_EQ(store->saves, 1);  // the first tick at once
  auto stream = runtime::sync_wait(ioc_, group->connect_stream(tcp_to("a.test", 443), nullptr));
  ASSERT_TRUE(stream.ok());
  // 29 s must not trigger a save and the 30th second must, which pins the interval.
  clock_->advance(29s);
  ioc_.poll();
  EXPECT_EQ(store->saves, 1);
  clock_->advance(1s);
  ioc_.poll();
  EXPECT_EQ(store->saves, 2);
  EXPECT_EQ(store->saved.at("S"), group->state().learned);

  log::ScopedCapture capture;
  // No executor is passed here, so this group adds no saves or waits of its own to the shared
  // store and clock.
  auto again = make({"A"}, {}, store, false);
  EXPECT_TRUE(capture->has("S successfully loaded smart stats from cache"));
  EXPECT_EQ(again->state().learned, store->saved.at("S"));
  EXPECT_TRUE(again->state().session_starts.empty());

  runtime::sync_wait(ioc_, group->stop_background_tasks());
  ioc_.poll();
  EXPECT_EQ(clock_->pending_waits(), 0u);

  // A group dropped without being stopped: its task ends at the next tick.
  auto dropped = make({"A"}, {}, store, true);
  // A context that ran out of work is stopped, and poll does nothing until restart.
  ioc_.restart();
  ioc_.poll();
  const int saves = store->saves;
  EXPECT_EQ(clock_->pending_waits(), 1u);
  // Drops the test's last reference. The pending wait stays until the next tick, where the task
  // must notice that the group is gone and end without saving.
  dropped.reset();
  clock_->advance(30s);
  ioc_.restart();
  ioc_.poll();
  EXPECT_EQ(clock_->pending_waits(), 0u);
  EXPECT_EQ(store->saves, saves);
}

}  // namespace
}  // namespace skarn::proxy::group
