/*
 * Checks the network reset with made-up interface lists, a resolver whose reset takes an
 * adjustable time, and loopback connections registered in a statistics manager. The tests run a
 * NetworkReset directly or through the control loop, then look at the stored default interface,
 * the connection count and the number of resolver resets. The resolver's delay is what lets a
 * deadline, a shutdown or a second command fall in the middle of a reset. The stored interface is
 * shared by all tests, so the fixture clears it before and after each one.
 */
#include "skarn-lib/app/reset/network_reset.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skarn-lib/app/control/control_loop.h"
#include "skarn-lib/app/dispatcher/tracked.h"
#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/loopback_pair.h"
#include "skarn-lib/proxy/outbound_handler.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::app::reset {
namespace {

namespace ip = boost::asio::ip;

// Lookups succeed with no address; only reset_clients() matters to these tests.
class SlowResetResolver final : public dns::DnsResolver {
 public:
  std::chrono::milliseconds delay{0};
  int resets = 0;
  asio::awaitable<Result<std::optional<ip::address>>> resolve(std::string, bool) override {
    co_return std::optional<ip::address>();
  }
  asio::awaitable<Result<std::optional<ip::address_v4>>> resolve_v4(std::string, bool) override {
    co_return std::optional<ip::address_v4>();
  }
  asio::awaitable<Result<std::optional<ip::address_v6>>> resolve_v6(std::string, bool) override {
    co_return std::optional<ip::address_v6>();
  }
  asio::awaitable<void> reset_clients() override {
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    // A cancelled wait throws, so the counter below rises only for a reset that ran to its end.
    co_await t.async_wait(asio::use_awaitable);
    ++resets;
  }
};

// The records are captured by value, so the platform does not depend on the caller's list. The
// address list is empty and the last callback accepts whatever it is given, which leaves the
// records as the only thing that varies between tests.
net::SelectionPlatform platform_with(std::vector<net::InterfaceRecord> records) {
  return net::SelectionPlatform{[records] { return Result<std::vector<net::InterfaceRecord>>(records); },
                                [] { return std::vector<ip::address>{}; },
                                [](const net::OutboundInterface&, bool) { return true; }};
}

// `addr` must be a valid address text, since make_address throws on anything else.
net::InterfaceRecord en(std::string name, std::uint32_t index, const char* addr) {
  return net::InterfaceRecord{.name = std::move(name),
                              .addresses = {net::InterfaceAddress{.addr = ip::make_address(addr)}},
                              .index = index};
}

// The loop is declared first and so destroyed last, after the streams in `live` whose sockets
// belong to it.
struct NetworkResetTest : ::testing::Test {
  asio::io_context ioc;
  std::shared_ptr<dispatcher::StatisticsManager> stats = dispatcher::StatisticsManager::create_without_ticker();
  std::shared_ptr<SlowResetResolver> resolver = std::make_shared<SlowResetResolver>();
  std::vector<dispatcher::TrackedStreamPtr> live;

  void SetUp() override { net::store_default_outbound_interface(std::nullopt); }
  void TearDown() override { net::store_default_outbound_interface(std::nullopt); }

  // One tracked connection in the statistics manager.
  void open_connection() {
    // Only end `a` is wrapped and kept; `b` closes on return. The tests look at the registration,
    // not at traffic.
    auto [a, b] = proxy::loopback_tcp_pair(ioc);
    auto stream = std::make_unique<dispatcher::TrackedStream>(
        proxy::make_chained(std::make_unique<proxy::SocketStream>(std::move(a)), "DIRECT"));
    runtime::sync_wait(ioc, stream->register_tracking(session::Session{}, stats));
    // Held until the test ends, so a falling connection count cannot come from the stream being
    // destroyed.
    live.push_back(std::move(stream));
  }
  Result<void> run(NetworkReset& r, std::optional<std::uint32_t> index,
                   runtime::CancellationToken token = {}) {
    return runtime::sync_wait(ioc, r.reset(index, token));
  }
};

TEST_F(NetworkResetTest, NamedUplinkReplacesTheDefaultAndClosesConnections) {
  open_connection();
  // Two candidates, with the wanted one second: index 7 must pick en1 and not simply the first
  // record.
  NetworkReset r(stats, resolver, platform_with({en("en0", 4, "10.0.0.4"), en("en1", 7, "10.0.0.7")}));
  // Read before the reset, so that the later check proves the stored interface changed exactly
  // once.
  const auto gen = net::interface_generation();
  ASSERT_TRUE(run(r, 7u));
  EXPECT_EQ(net::stored_default_outbound_interface()->name, "en1");
  EXPECT_EQ(net::default_interface_index(), 7u);
  EXPECT_EQ(net::interface_generation(), gen + 1);
  EXPECT_EQ(stats->connection_count(), 0u);
  EXPECT_EQ(resolver->resets, 1);
}

TEST_F(NetworkResetTest, UnknownIndexLeavesEverythingAlone) {
  open_connection();
  NetworkReset r(stats, resolver, platform_with({en("en0", 4, "10.0.0.4")}));
  // No record has index 99, so the lookup fails before the first step that changes anything.
  auto result = run(r, 99u);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "physical uplink unavailable");
  EXPECT_EQ(stats->connection_count(), 1u);
  EXPECT_EQ(resolver->resets, 0);
  EXPECT_FALSE(net::stored_default_outbound_interface());
}

TEST_F(NetworkResetTest, DeadlinePassesDuringTheResolverReset) {
  open_connection();
  // The resolver needs 500 ms and the deadline is 100 ms, so time runs out in the last step, after
  // the interface is stored and the connections are closed.
  resolver->delay = std::chrono::milliseconds(500);
  NetworkReset r(stats, resolver, platform_with({en("en0", 4, "10.0.0.4")}), std::chrono::milliseconds(100));
  auto result = run(r, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "network reset deadline exceeded");
  // The steps done before stay done.
  EXPECT_EQ(net::stored_default_outbound_interface()->name, "en0");
  EXPECT_EQ(stats->connection_count(), 0u);
}

TEST_F(NetworkResetTest, ShutdownDuringTheReset) {
  resolver->delay = std::chrono::milliseconds(500);
  // An empty list is no error for an automatic refresh, so the reset gets as far as the slow
  // resolver. The token is cancelled after 50 ms, well before the resolver's 500 ms and the
  // default deadline of 2 s.
  NetworkReset r(stats, resolver, platform_with({}));
  runtime::CancellationToken token;
  asio::steady_timer t(ioc, std::chrono::milliseconds(50));
  // The handler holds a copy of the token; copies share one state, so cancelling this one also
  // reaches the reset.
  t.async_wait([token](auto) { token.cancel(); });
  auto result = run(r, std::nullopt, token);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "engine stopped during reset");
}

TEST_F(NetworkResetTest, AutomaticRefreshWithNothingUsable) {
  log::ScopedCapture cap;
  const auto gen = net::interface_generation();
  NetworkReset r(stats, resolver, platform_with({}));
  ASSERT_TRUE(run(r, std::nullopt));
  EXPECT_FALSE(net::stored_default_outbound_interface());
  // Storing "none" over "none" is no change, so the generation stays the same. The "keeping"
  // message belongs to the case where an interface was stored.
  EXPECT_EQ(net::interface_generation(), gen);
  EXPECT_FALSE(cap.sink().contains("keeping"));
  EXPECT_TRUE(cap.sink().has("refreshed default outbound interface: None (changed: false)"));

  // With a current interface and nothing found: the current one stays.
  net::store_default_outbound_interface(net::OutboundInterface{.name = "en0", .index = 4});
  refresh_default_outbound_interface(platform_with({}));
  EXPECT_EQ(net::stored_default_outbound_interface()->name, "en0");
  EXPECT_TRUE(cap.sink().contains("outbound interface refresh resolved nothing; keeping"));
}

TEST_F(NetworkResetTest, SecondCommandWhileOneRunsThroughTheControlLoop) {
  // Keeps the first reset in flight long enough for the control loop to handle the second command.
  resolver->delay = std::chrono::milliseconds(100);
  auto queue = std::make_shared<control::ControlQueue>(ioc.get_executor());
  control::ControlTargets targets;
  targets.statistics = stats;
  targets.network_reset = std::make_shared<NetworkReset>(stats, resolver, platform_with({en("en0", 4, "10.0.0.4")}));
  runtime::CancellationToken token;
  asio::co_spawn(ioc, control::control_loop(queue, targets, token), asio::detached);
  auto [tx1, rx1] = runtime::OneShot<Result<void>>::make();
  auto [tx2, rx2] = runtime::OneShot<Result<void>>::make();
  // Both commands are queued before the loop first runs, so the second is already waiting when the
  // first starts.
  ASSERT_TRUE(queue->try_send(control::ResetNetwork{std::nullopt, std::move(tx1)}));
  ASSERT_TRUE(queue->try_send(control::ResetNetwork{4u, std::move(tx2)}));
  std::optional<Result<void>> first, second;
  // Bounded, so that a lost answer fails the test instead of hanging it. restart() is needed
  // because a loop that stopped or ran out of work does not run again without it.
  for (int i = 0; i < 2000 && !(first && second); ++i) {
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(1));
    // Once an answer is taken it is not asked for again; another try_take() could overwrite it
    // with an empty value.
    if (!first) first = rx1.try_take();
    if (!second) second = rx2.try_take();
  }
  // Cancels the token, closes the queue and runs the loop briefly, so that the control loop's
  // coroutine can finish before the fixture goes away.
  token.cancel();
  queue->close();
  ioc.restart();
  ioc.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(second && first);
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error().display(), "network reset already in flight");
  EXPECT_TRUE(first->ok());
  // The refused command never reached the resolver.
  EXPECT_EQ(resolver->resets, 1);
}

}  // namespace
}  // namespace skarn::app::reset
