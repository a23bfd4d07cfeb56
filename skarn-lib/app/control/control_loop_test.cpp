/*
 * Tests the control commands from the queue to the reply. In ControlFixture a command goes into
 * ControlQueue, control_loop serves it from fake targets, and the test thread itself runs the
 * io_context in short slices until the answer is there, so nothing happens between calls.
 * ControlRequestTest instead runs the loop on a second thread and uses the blocking request. The
 * fakes record what they are asked, which lets tests prove that a target was not reached.
 */
#include "skarn-lib/app/control/control_loop.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <thread>

#include "skarn-lib/app/control/control_request.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/proxy/testing/null_stream.h"

namespace skarn::app::control {
namespace {

using runtime::OneShot;
using runtime::sync_wait;
using dispatcher::StatisticsManager;
using dispatcher::TrackedStream;

using proxy::testing::NullStream;

// A plain outbound: only its name matters here.
class Leaf final : public proxy::PlainOutboundHandler {
 public:
  explicit Leaf(std::string n) : name_(std::move(n)) {}
  std::string debug_string() const override { return name_; }
  std::string name() const override { return name_; }
  proxy::OutboundType proto() const override { return proxy::OutboundType::Socks5; }
  asio::awaitable<bool> support_udp() override { co_return false; }
  asio::awaitable<proxy::ConnectorType> support_connector() override {
    co_return proxy::ConnectorType::All;
  }
  // No test here connects through an outbound; an attempt would come back as the error "unused".
  asio::awaitable<Result<proxy::ChainedStreamPtr>> connect_stream(const session::Session&,
                                                                  dns::DnsResolverPtr) override {
    co_return skarn::io_error(skarn::IoKind::Other, "unused");
  }
  asio::awaitable<Result<proxy::ChainedDatagramPtr>> connect_datagram(const session::Session&,
                                                                      dns::DnsResolverPtr) override {
    co_return skarn::io_error(skarn::IoKind::Other, "unused");
  }

 private:
  std::string name_;
};

// A selector-like group that counts the calls it gets.
class FakeGroup final : public proxy::GroupOutboundHandler {
 public:
  // The initializers follow the order of declaration: members_ is declared before name_.
  FakeGroup(std::string n, std::vector<proxy::AnyOutboundHandler> members)
      : members_(std::move(members)), name_(std::move(n)) {}
  int select_calls = 0;
  std::optional<std::string> refuse;  // select fails with this text
  // Index into members_. It must stay below the size of a group that has members, since `current`
  // and `snapshot` check for an empty list and nothing more.
  std::size_t current_index = 0;

  std::string debug_string() const override { return name_; }
  std::string name() const override { return name_; }
  proxy::OutboundType proto() const override { return proxy::OutboundType::Selector; }
  asio::awaitable<bool> support_udp() override { co_return false; }
  asio::awaitable<proxy::ConnectorType> support_connector() override {
    co_return proxy::ConnectorType::Tcp;
  }
  asio::awaitable<Result<proxy::ChainedStreamPtr>> connect_stream(const session::Session&,
                                                                  dns::DnsResolverPtr) override {
    co_return skarn::io_error(skarn::IoKind::Other, "unused");
  }
  asio::awaitable<Result<proxy::ChainedDatagramPtr>> connect_datagram(const session::Session&,
                                                                      dns::DnsResolverPtr) override {
    co_return skarn::io_error(skarn::IoKind::Other, "unused");
  }
  asio::awaitable<std::vector<proxy::AnyOutboundHandler>> get_proxies() override { co_return members_; }
  asio::awaitable<std::vector<std::string>> members() override {
    std::vector<std::string> out;
    for (auto& m : members_) out.push_back(m->name());
    co_return out;
  }
  // Null for an empty group, the case in which run_active_latency_test gives up.
  asio::awaitable<proxy::AnyOutboundHandler> current() override {
    co_return members_.empty() ? nullptr : members_[current_index];
  }
  asio::awaitable<proxy::GroupSnapshot> snapshot() override {
    proxy::GroupSnapshot s;
    for (auto& m : members_) s.members.push_back(m->name());
    if (!members_.empty()) s.selected = members_[current_index]->name();
    co_return s;
  }
  asio::awaitable<Result<void>> select(std::string name) override {
    // Counted before the refusal, so a refused call shows up as well.
    ++select_calls;
    if (refuse) co_return SkarnError::operation(*refuse);
    // An unknown name leaves the choice as it is and still succeeds, so a test cannot rely on this
    // fake to reject it; select_member has to do that. With duplicate names the last one wins.
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i]->name() == name) current_index = i;
    }
    co_return Result<void>();
  }
  // Public because the fixture takes a leaf from it and the cycle test changes it after
  // construction.
  std::vector<proxy::AnyOutboundHandler> members_;

 private:
  std::string name_;
};

class FakeOutbounds final : public OutboundLookup {
 public:
  // Filled by the tests directly. The key is what a command looks up; a handler's own name plays
  // no part in that.
  std::map<std::string, proxy::AnyOutboundHandler> table;
  asio::awaitable<proxy::AnyOutboundHandler> get_outbound(std::string name) override {
    auto it = table.find(name);
    co_return it == table.end() ? nullptr : it->second;
  }
};

// Keeps the modes in the order they were set, so a test can check both the values and the number
// of calls.
class FakeRouting final : public RoutingModeTarget {
 public:
  std::vector<std::uint8_t> modes;
  asio::awaitable<void> set_mode(std::uint8_t mode) override {
    modes.push_back(mode);
    co_return;
  }
};

// url_test answers for a whole group at once and check for a single proxy. `hang` affects check
// alone.
class FakeTester final : public LatencyTester {
 public:
  std::vector<std::string> checked;
  std::vector<std::string> failures;
  bool hang = false;
  asio::awaitable<std::vector<Delay>> url_test(std::vector<proxy::AnyOutboundHandler> proxies,
                                               std::string, std::chrono::milliseconds) override {
    std::vector<Delay> out;
    for (std::size_t i = 0; i < proxies.size(); ++i) {
      // The second member fails and the others succeed with growing delays: index 0 gets 10 ms and
      // 10.5 ms, index 2 gets 30 ms and 31.5 ms. One call thus yields both kinds of entry.
      if (i == 1) out.push_back(Delay(skarn::io_error(skarn::IoKind::TimedOut, "timeout")));
      else out.push_back(Delay(std::make_pair(std::chrono::milliseconds(10 * (i + 1)),
                                              std::chrono::microseconds(10500 * (i + 1)))));
    }
    co_return out;
  }
  asio::awaitable<Delay> check(proxy::AnyOutboundHandler p, std::string,
                               std::chrono::milliseconds) override {
    // Noted before the possible hang, so a probe that is cancelled later is still listed.
    checked.push_back(p->name());
    if (hang) {
      // 30 s is far beyond the 200 ms the test allows. When the deadline wins, the wait is
      // cancelled, throws and unwinds this coroutine, so the test does not sit out the 30 s.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return Delay(std::make_pair(std::chrono::milliseconds(42), std::chrono::milliseconds(42)));
  }
  asio::awaitable<void> record_failure(std::string name) override {
    failures.push_back(name);
    co_return;
  }
};

// Stays busy for 50 ms, long enough for a second reset command to be served while the first still
// runs.
class FakeReset final : public NetworkResetTarget {
 public:
  int calls = 0;
  asio::awaitable<Result<void>> reset(std::optional<std::uint32_t>, runtime::CancellationToken) override {
    ++calls;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
    co_return Result<void>();
  }
};

class FakeListeners final : public ListenerHealth {
 public:
  std::vector<inbound::FailedListener> down;
  std::vector<inbound::FailedListener> failed_listeners() override { return down; }
};

// Sets up a running loop with fake targets. The io_context has no thread of its own, so the loop
// makes progress just while a test runs the context, through `call`, `open` or directly.
struct ControlFixture : ::testing::Test {
  // Declared first and so destroyed last, after the fixture's own hold on the queue and the
  // connections that were used with it.
  asio::io_context ioc;
  runtime::CancellationToken token;
  std::shared_ptr<ControlQueue> queue = std::make_shared<ControlQueue>(ioc.get_executor());
  std::shared_ptr<FakeOutbounds> outbounds = std::make_shared<FakeOutbounds>();
  std::shared_ptr<FakeRouting> routing = std::make_shared<FakeRouting>();
  std::shared_ptr<FakeTester> tester = std::make_shared<FakeTester>();
  std::shared_ptr<FakeReset> resetter = std::make_shared<FakeReset>();
  std::shared_ptr<FakeListeners> listeners = std::make_shared<FakeListeners>();
  std::shared_ptr<StatisticsManager> stats = StatisticsManager::create_without_ticker();
  std::shared_ptr<FakeGroup> group;
  std::vector<std::unique_ptr<TrackedStream>> conns;
  // Set by the completion handler in SetUp once control_loop has returned.
  bool loop_done = false;

  void SetUp() override {
    group = std::make_shared<FakeGroup>(
        "Proxy", std::vector<proxy::AnyOutboundHandler>{std::make_shared<Leaf>("ss-hk"),
                                                        std::make_shared<Leaf>("ss-jp")});
    outbounds->table["Proxy"] = group;
    // The leaf is also listed under its own name, which gives tests an outbound that exists but is
    // not a group.
    outbounds->table["ss-hk"] = group->members_[0];
    // Positional, so the order must match the fields of ControlTargets.
    ControlTargets targets{routing, outbounds, stats, tester, resetter, listeners};
    // Spawning merely schedules the loop; its first step waits until the context is run.
    // FullQueueRefusesAndCancelEndsTheLoop depends on this to fill the queue undisturbed.
    asio::co_spawn(ioc, control_loop(queue, targets, token), [this](std::exception_ptr) { loop_done = true; });
  }

  // Sends one command and runs the loop until its answer arrives.
  template <typename T, typename Make>
  std::optional<T> call(Make make) {
    auto [tx, rx] = OneShot<T>::make();
    EXPECT_TRUE(queue->try_send(make(std::move(tx))));
    // At most 10,000 rounds of 1 ms, so a lost reply ends the wait after roughly ten seconds
    // instead of hanging the test.
    for (int i = 0; i < 10000; ++i) {
      if (auto v = rx.try_take()) return v;
      // A context that has run out of work counts as stopped, and run_for would return at once
      // without this.
      ioc.restart();
      ioc.run_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

  // Opens a tracked connection on port 443 and writes 8 bytes through it. The chain is filled
  // before the registration, and the fixture keeps the stream.
  TrackedStream& open(std::string app_sig, std::string app_path, std::vector<std::string> chain,
                      std::string host = "example.org", session::Network net = session::Network::Tcp) {
    auto s = std::make_unique<TrackedStream>(std::make_unique<NullStream>());
    for (auto& c : chain) s->append_to_chain(c);
    session::Session sess;
    sess.network = net;
    sess.destination = *session::SocksAddr::domain(host, 443);
    // With both texts empty the session has no source application at all, which is the case the
    // empty application filter is tested against.
    if (!app_sig.empty() || !app_path.empty()) sess.source_app = session::SourceApp{app_sig, app_path};
    sync_wait(ioc, s->register_tracking(sess, stats));
    // These 8 bytes are the upload total that the telemetry test expects.
    char b[8] = {};
    sync_wait(ioc, s->write_some(asio::buffer(b)));
    // Streams stay here after a filter has closed them, so a test can still write to one. Growing
    // the vector moves the pointers, not the streams, so references returned earlier remain valid.
    conns.push_back(std::move(s));
    return *conns.back();
  }

  // Returns how many connections the filter closed.
  std::uint64_t close(ConnectionFilter f) {
    return *call<std::uint64_t>([&](auto tx) { return EngineControlCommand(CloseConnections{f, std::move(tx)}); });
  }
};

TEST_F(ControlFixture, RoutingModeAndGroupSnapshot) {
  auto ok = call<bool>([](auto tx) { return EngineControlCommand(SetRoutingMode{2, std::move(tx)}); });
  EXPECT_EQ(ok, true);
  EXPECT_EQ(routing->modes, (std::vector<std::uint8_t>{2}));

  // Two layers of optional: the outer one is empty if no reply arrived, the inner one if the group
  // does not exist.
  auto snap = call<std::optional<proxy::GroupSnapshot>>(
      [](auto tx) { return EngineControlCommand(GetGroupSnapshot{"Proxy", std::move(tx)}); });
  ASSERT_TRUE(snap && *snap);
  EXPECT_EQ((*snap)->members, (std::vector<std::string>{"ss-hk", "ss-jp"}));
  EXPECT_EQ((*snap)->selected, "ss-hk");
  auto missing = call<std::optional<proxy::GroupSnapshot>>(
      [](auto tx) { return EngineControlCommand(GetGroupSnapshot{"nope", std::move(tx)}); });
  // The reply must arrive even for an unknown group, and it must be empty inside.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(ControlFixture, SelectAnswersFalseForUnknownsWithoutCallingTheGroup) {
  auto sel = [&](std::string g, std::string m) {
    return *call<Result<bool>>([&](auto tx) {
      return EngineControlCommand(SelectMember{g, m, std::move(tx)});
    });
  };
  // In order: an unknown member, a wrong letter case, an unknown group, and an outbound that is
  // not a group. All four give false without an error.
  for (auto [g, m] : std::vector<std::pair<std::string, std::string>>{
           {"Proxy", "ss-us"}, {"Proxy", "SS-JP"}, {"nope", "ss-jp"}, {"ss-hk", "ss-hk"}}) {
    auto r = sel(g, m);
    ASSERT_TRUE(r.ok()) << g << "/" << m;
    EXPECT_FALSE(r.value()) << g << "/" << m;
  }
  // Shows that select_member turned these away itself, before the group's own select.
  EXPECT_EQ(group->select_calls, 0);

  auto yes = sel("Proxy", "ss-jp");
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(yes.value());
  EXPECT_EQ(group->current_index, 1u);

  // From here the group refuses. The member is listed, so the call gets through and the group's
  // error comes back instead of false.
  group->refuse = "selector not editable";
  auto refused = sel("Proxy", "ss-hk");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "operation error: selector not editable");
}

// The filters run in sequence on one shared set of connections, so each expected count depends on
// what the steps before have closed.
TEST_F(ControlFixture, CloseFilters) {
  auto& a = open("com.a", "/bin/a", {"ss-hk", "Proxy"}, "a.example");
  open("com.a", "/bin/a", {"DIRECT"}, "b.example", session::Network::Udp);
  open("com.b", "/bin/b", {"DIRECT"}, "c.example");
  open("", "", {"DIRECT"}, "d.example");

  // Kind 1: signing identifier first, executable path second.
  EXPECT_EQ(close(ConnectionFilter::application("/bin/a", "com.a")), 0u);
  // Closes c.example; swapped texts in the step before matched nothing.
  EXPECT_EQ(close(ConnectionFilter::application("com.b", "/bin/b")), 1u);
  // A missing source application counts as empty texts.
  EXPECT_EQ(close(ConnectionFilter::application("", "")), 1u);
  // Read while the connection is open, as the filter needs the exact start time.
  auto start = a.tracker()->start_millis();
  // The next three differ in one detail at a time: the wrong network and a start time off by one
  // millisecond close nothing, and the full match closes a.example. What remains is the UDP
  // connection to b.example.
  EXPECT_EQ(close(ConnectionFilter::connection(session::Network::Udp, "a.example", 443, start)), 0u);
  EXPECT_EQ(close(ConnectionFilter::connection(session::Network::Tcp, "a.example", 443, start + 1)), 0u);
  EXPECT_EQ(close(ConnectionFilter::connection(session::Network::Tcp, "a.example", 443, start)), 1u);
  EXPECT_EQ(stats->connection_count(), 1u);

  open("com.c", "/bin/c", {"ss-jp", "Proxy"});
  open("com.d", "/bin/d", {"DIRECT"});
  // A chain filter needs a whole name: "Prox" does not match "Proxy", while "ss-jp" below matches
  // one entry of the chain.
  EXPECT_EQ(close(ConnectionFilter::chain("Prox")), 0u);
  EXPECT_EQ(close(ConnectionFilter::chain("ss-jp")), 1u);
  // One matching pair in the list is enough; the pair for com.x finds nothing and does no harm.
  EXPECT_EQ(close(ConnectionFilter::applications({{"com.x", "/bin/x"}, {"com.d", "/bin/d"}})), 1u);
  EXPECT_EQ(stats->connection_count(), 1u);  // the UDP one of com.a

  open("com.e", "/bin/e", {"DIRECT"});
  // Sets the kind by hand and leaves the other fields at their defaults. Two connections are open
  // here, the UDP one and com.e, and both go.
  ConnectionFilter five;
  five.kind = ConnectionFilter::Kind::AllConnections;
  EXPECT_EQ(close(five), 2u);
  open("com.f", "/bin/f", {"DIRECT"});
  open("com.g", "/bin/g", {"DIRECT"});
  EXPECT_EQ(close(ConnectionFilter::all()), 2u);
  EXPECT_EQ(stats->connection_count(), 0u);

  // Closed connections fail their next write.
  char b = 0;
  // The front entry is a.example, the first one opened, which the connection filter closed
  // earlier.
  auto w = sync_wait(ioc, conns.front()->write_some(asio::buffer(&b, 1)));
  EXPECT_EQ(w.ec, asio::error::broken_pipe);
}

TEST_F(ControlFixture, TelemetryThroughTheQueue) {
  open("com.a", "/bin/a", {"DIRECT"});
  // A limit of 0 empties the connection list, but the flow and the totals are still reported.
  auto t = call<dispatcher::TelemetrySnapshot>(
      [](auto tx) { return EngineControlCommand(GetTelemetry{0, std::move(tx)}); });
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->connections.empty());
  EXPECT_EQ(t->flows.size(), 1u);
  EXPECT_EQ(t->upload_total, 8u);
  EXPECT_GT(t->memory, 0u);
  EXPECT_TRUE(t->failed_listeners.empty());

  // A listener that went down is reported with the telemetry.
  listeners->down = {{"VESK-MIXED-IN", "127.0.0.1", 7890, EADDRINUSE, "Address already in use"}};
  // Asked again because the failed listeners are read when the command is served; the earlier
  // snapshot does not change.
  auto down = call<dispatcher::TelemetrySnapshot>(
      [](auto tx) { return EngineControlCommand(GetTelemetry{0, std::move(tx)}); });
  ASSERT_TRUE(down);
  EXPECT_EQ(down->failed_listeners, listeners->down);
}

TEST_F(ControlFixture, LatencyTests) {
  auto all = call<std::optional<std::vector<LatencyEntry>>>([](auto tx) {
    return EngineControlCommand(TestLatency{"Proxy", "http://example.org/", 1000, std::move(tx)});
  });
  ASSERT_TRUE(all && *all);
  // The member that failed keeps its place in the list with no delay, and 10.5 ms is cut to 10.
  EXPECT_EQ(**all, (std::vector<LatencyEntry>{{"ss-hk", 10}, {"ss-jp", std::nullopt}}));

  // "ss-hk" is found but is not a group, so the reply arrives with nothing inside.
  auto not_group = call<std::optional<std::vector<LatencyEntry>>>([](auto tx) {
    return EngineControlCommand(TestLatency{"ss-hk", "http://example.org/", 1000, std::move(tx)});
  });
  ASSERT_TRUE(not_group);
  EXPECT_FALSE(*not_group);

  std::vector<proxy::AnyOutboundHandler> many;
  // 65 members, one over the limit of 64.
  for (int i = 0; i < 65; ++i) many.push_back(std::make_shared<Leaf>("n" + std::to_string(i)));
  outbounds->table["Big"] = std::make_shared<FakeGroup>("Big", many);
  auto big = call<std::optional<std::vector<LatencyEntry>>>([](auto tx) {
    return EngineControlCommand(TestLatency{"Big", "http://example.org/", 1000, std::move(tx)});
  });
  ASSERT_TRUE(big);
  EXPECT_FALSE(*big);
  many.pop_back();
  // The group holds its own copy of the list, so removing a member from `many` calls for a new
  // group.
  outbounds->table["Big"] = std::make_shared<FakeGroup>("Big", many);
  auto ok64 = call<std::optional<std::vector<LatencyEntry>>>([](auto tx) {
    return EngineControlCommand(TestLatency{"Big", "http://example.org/", 1000, std::move(tx)});
  });
  ASSERT_TRUE(ok64 && *ok64);
  EXPECT_EQ((*ok64)->size(), 64u);
}

TEST_F(ControlFixture, ActiveLatencyFollowsNestedGroups) {
  auto active = [&](std::string g) {
    return *call<std::optional<LatencyEntry>>([&](auto tx) {
      return EngineControlCommand(TestActiveLatency{g, "http://example.org/", 200, std::move(tx)});
    });
  };
  // 16 nested groups ending in a plain proxy: the proxy is tested.
  proxy::AnyOutboundHandler next = std::make_shared<Leaf>("leaf");
  // Built from the inside out: g16 holds the leaf, g1 ends up outermost, and each group is listed
  // under its name.
  for (int i = 16; i >= 1; --i) {
    auto g = std::make_shared<FakeGroup>("g" + std::to_string(i), std::vector<proxy::AnyOutboundHandler>{next});
    outbounds->table[g->name()] = g;
    next = g;
  }
  auto deep = active("g1");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->name, "leaf");
  EXPECT_EQ(deep->delay_ms, 42u);
  // A 17th level is too deep.
  auto g0 = std::make_shared<FakeGroup>("g0", std::vector<proxy::AnyOutboundHandler>{outbounds->table["g1"]});
  // From g0 the walk makes its 16 steps and stops at g16, which is still a group, so there is no
  // answer.
  outbounds->table["g0"] = g0;
  EXPECT_FALSE(active("g0"));

  // A cycle.
  auto c1 = std::make_shared<FakeGroup>("c1", std::vector<proxy::AnyOutboundHandler>{});
  auto c2 = std::make_shared<FakeGroup>("c2", std::vector<proxy::AnyOutboundHandler>{c1});
  // c2 needs c1 to exist first, so the loop is closed afterwards. The walk goes c1, c2, c1 and
  // stops as the name c1 comes up a second time.
  c1->members_.push_back(c2);
  outbounds->table["c1"] = c1;
  EXPECT_FALSE(active("c1"));
  c1->members_.clear();  // break the reference cycle

  // A probe that outlives its time-out is recorded as a failure.
  tester->hang = true;
  // The current choice of "Proxy" is its first member, ss-hk. The probe hangs, so the 200 ms
  // deadline decides.
  auto slow = active("Proxy");
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->name, "ss-hk");
  EXPECT_FALSE(slow->delay_ms);
  // A single entry: the successful probe of the leaf earlier in this test recorded no failure.
  EXPECT_EQ(tester->failures, (std::vector<std::string>{"ss-hk"}));
}

TEST_F(ControlFixture, SecondNetworkResetIsRefusedWhileOneRuns) {
  auto [tx1, rx1] = OneShot<Result<void>>::make();
  auto [tx2, rx2] = OneShot<Result<void>>::make();
  // Both commands are queued before the loop first runs. It spawns the first reset and takes the
  // second while the first is still in its 50 ms wait.
  ASSERT_TRUE(queue->try_send(ResetNetwork{std::nullopt, std::move(tx1)}));
  ASSERT_TRUE(queue->try_send(ResetNetwork{7u, std::move(tx2)}));
  std::optional<Result<void>> first, second;
  // Both receivers are polled in the same loop because the answers come in reverse: the refusal at
  // once, the first reset's result about 50 ms later. The limit is about two seconds.
  for (int i = 0; i < 2000 && !(first && second); ++i) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(1));
    if (!first) first = rx1.try_take();
    if (!second) second = rx2.try_take();
  }
  ASSERT_TRUE(second);
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error().display(), "network reset already in flight");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->ok());
  // The refused command did not reach the target.
  EXPECT_EQ(resetter->calls, 1);
}

TEST_F(ControlFixture, FullQueueRefusesAndCancelEndsTheLoop) {
  // The loop has not run yet: 32 commands fill the queue, the 33rd is refused.
  std::vector<OneShot<bool>::Receiver> replies;
  for (std::size_t i = 0; i < ControlQueue::kCapacity; ++i) {
    auto [tx, rx] = OneShot<bool>::make();
    EXPECT_TRUE(queue->try_send(SetRoutingMode{1, std::move(tx)}));
    // The receivers are kept so that the queued commands still have someone to answer to.
    replies.push_back(std::move(rx));
  }
  auto [tx, rx] = OneShot<bool>::make();
  EXPECT_FALSE(queue->try_send(SetRoutingMode{1, std::move(tx)}));
  EXPECT_FALSE(rx.wait_for(std::chrono::milliseconds(0)).has_value());  // dropped: no answer

  // Cancelled before the loop's first step, so its check at the top ends it and none of the 32
  // queued modes is set.
  token.cancel();
  ioc.restart();
  // Two seconds is an upper limit; run_for returns earlier once no work is left.
  ioc.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(loop_done);
}

TEST_F(ControlFixture, ClosedQueueEndsTheLoop) {
  // The channel is closed before the loop first receives from it, so the receive yields an error
  // code and the loop leaves through that branch, without any cancellation.
  queue->close();
  ioc.restart();
  ioc.run_for(std::chrono::seconds(2));
  EXPECT_TRUE(loop_done);
}

TEST(ControlRequestTest, HostThreadRequestsReachTheLoopThread) {
  asio::io_context ioc;
  auto queue = std::make_shared<ControlQueue>(ioc.get_executor());
  auto routing = std::make_shared<FakeRouting>();
  runtime::CancellationToken token;
  // The targets not set here stay null; the two commands sent below use routing and statistics.
  ControlTargets targets;
  targets.routing = routing;
  targets.statistics = StatisticsManager::create_without_ticker();
  asio::co_spawn(ioc, control_loop(queue, targets, token), asio::detached);
  // Started after the spawn, because run() returns at once when there is no work. The loop's
  // pending receive then keeps the thread going until the token is cancelled.
  std::thread engine([&] { ioc.run(); });

  // Blocks this thread until the loop thread answers, for at most 5 s.
  auto mode = request<bool>(
      *queue, [](auto tx) { return EngineControlCommand(SetRoutingMode{0, std::move(tx)}); },
      std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<bool>(mode));
  EXPECT_TRUE(std::get<bool>(mode));
  auto closed = request<std::uint64_t>(
      *queue, [](auto tx) { return EngineControlCommand(CloseConnections{ConnectionFilter::all(), std::move(tx)}); },
      std::chrono::seconds(5));
  ASSERT_TRUE(std::holds_alternative<std::uint64_t>(closed));
  EXPECT_EQ(std::get<std::uint64_t>(closed), 0u);

  token.cancel();
  // Returns once the loop has ended and run() is out of work. `modes` is read after this, so the
  // two threads do not touch it at the same time.
  engine.join();
  EXPECT_EQ(routing->modes, (std::vector<std::uint8_t>{0}));
  // The loop is gone: commands still queue but nobody answers them.
  auto late = request<bool>(
      *queue, [](auto tx) { return EngineControlCommand(SetRoutingMode{1, std::move(tx)}); },
      std::chrono::milliseconds(20));
  // The queue still accepts the command, and the request gives up after its 20 ms.
  ASSERT_TRUE(std::holds_alternative<RequestFailure>(late));
  queue->close();
  auto refused = request<bool>(
      *queue, [](auto tx) { return EngineControlCommand(SetRoutingMode{1, std::move(tx)}); },
      std::chrono::milliseconds(20));
  // A closed queue refuses the command itself, which is reported as a failure of its own kind.
  EXPECT_EQ(std::get<RequestFailure>(refused), RequestFailure::QueueRefused);
}

TEST(DelayToMillisTest, Conversions) {
  using namespace std::chrono;
  // The second value of the pair is the one converted, and fractions are cut: 1.999999 ms gives 1,
  // not 2.
  EXPECT_EQ(delay_to_millis(Delay(std::make_pair(nanoseconds(0), nanoseconds(1999999)))), 1u);
  EXPECT_EQ(delay_to_millis(Delay(std::make_pair(nanoseconds(0), seconds(5)))), 5000u);
  // 60 days are 5,184,000,000 ms, above 4,294,967,295, the largest 32-bit value, and the result is
  // none instead of a wrapped number.
  EXPECT_FALSE(delay_to_millis(Delay(std::make_pair(nanoseconds(0), hours(24 * 60)))));
  EXPECT_FALSE(delay_to_millis(Delay(SkarnError::other("x"))));
}

}  // namespace
}  // namespace skarn::app::control
