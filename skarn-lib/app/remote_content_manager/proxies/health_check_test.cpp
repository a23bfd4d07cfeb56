// The periodic loop of a provider's health check, timed by a manual clock.
// Each test goes through DIRECT to a closed loopback port, so every test
// that runs leaves one failed entry in DIRECT's history.
#include "skarn-lib/app/remote_content_manager/proxies/health_check.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "skarn-lib/app/remote_content_manager/proxies/plain_provider.h"
#include "skarn-lib/app/remote_content_manager/testing/run_until.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::app::remote {
namespace {

namespace pt = proxy::testing;
using namespace std::chrono_literals;
using proxy::group::ManualClock;

class HealthCheckLoop : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kInterval = 10;

  ProviderHealthCheckPtr make(std::uint64_t interval, bool lazy, std::vector<proxy::AnyOutboundHandler> proxies) {
    return std::make_shared<ProviderHealthCheck>(std::move(proxies), url_, interval, lazy, manager_, clock_);
  }
  ProviderHealthCheckPtr make(std::uint64_t interval, bool lazy) { return make(interval, lazy, {direct_}); }
  std::size_t tested() const { return manager_->delay_history("DIRECT").size(); }
  // Runs until the loop has done `ticks` ticks, waits for the next one and
  // no test is running, with `tests` tests recorded in all.
  bool settles(const ProviderHealthCheck& check, std::uint64_t ticks, std::size_t tests) {
    return testing::run_until(
        ioc_,
        [&] {
          return check.ticks() == ticks && clock_->pending_waits() == 1 && manager_->running_tests() == 0 &&
                 tested() == tests;
        },
        std::chrono::seconds(10));
  }

  boost::asio::io_context ioc_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  ProxyManagerPtr manager_ = std::make_shared<ProxyManager>(std::nullopt, pt::SystemResolver::shared());
  proxy::AnyOutboundHandler direct_ = proxy::direct::DirectHandler::create();
  std::string url_ = "http://127.0.0.1:" + std::to_string(pt::free_port()) + "/generate_204";
};

TEST_F(HealthCheckLoop, LazyChecksSkipWhileTouchedAndRunOnceAWholeIntervalIsIdle) {
  auto check = make(kInterval, true);
  check->run_task(ioc_.get_executor());
  // run_task's own test; the first tick comes at once and is skipped, the
  // check being as fresh as its creation.
  ASSERT_TRUE(settles(*check, 1, 1));
  EXPECT_EQ(check->passes(), 0u);
  // A touch half-way through each interval keeps every tick skipped.
  for (std::uint64_t tick = 2; tick <= 4; ++tick) {
    clock_->advance(5s);
    check->touch();
    clock_->advance(5s);
    ASSERT_TRUE(settles(*check, tick, 1)) << tick;
  }
  EXPECT_EQ(check->passes(), 0u);
  // Untouched, the next tick is a whole interval after the last touch and
  // runs; so does every tick after it.
  clock_->advance(10s);
  ASSERT_TRUE(settles(*check, 5, 2));
  clock_->advance(10s);
  ASSERT_TRUE(settles(*check, 6, 3));
  EXPECT_EQ(check->passes(), 2u);
  EXPECT_EQ(clock_->waits, (std::vector<std::chrono::milliseconds>(6, 10s)));
}

TEST_F(HealthCheckLoop, EagerChecksRunOnEveryTickFromTheStart) {
  auto check = make(kInterval, false);
  check->run_task(ioc_.get_executor());
  // run_task's own test and the first tick's pass, both at once.
  ASSERT_TRUE(settles(*check, 1, 2));
  EXPECT_EQ(check->passes(), 1u);
  check->touch();
  clock_->advance(10s);
  ASSERT_TRUE(settles(*check, 2, 3));
  // Nothing before the tick is due.
  clock_->advance(9s);
  ASSERT_TRUE(settles(*check, 2, 3));
  clock_->advance(1s);
  ASSERT_TRUE(settles(*check, 3, 4));
  EXPECT_EQ(check->passes(), 3u);
}

TEST_F(HealthCheckLoop, ProvidersStartTheLoopOnlyWithAnIntervalWhileChecksRun) {
  struct Case {
    std::uint64_t interval;
    bool run_health_checks;
    bool started;
  };
  for (const auto& c : {Case{0, true, false}, Case{kInterval, false, false}, Case{kInterval, true, true}}) {
    // (The started case comes last: its tasks would keep the loop busy.)
    SCOPED_TRACE(::testing::Message() << "interval " << c.interval << ", checks " << c.run_health_checks);
    auto check = make(c.interval, false);
    auto provider = PlainProvider::create("p", {direct_}, check, c.run_health_checks, ioc_.get_executor());
    ASSERT_TRUE(provider.ok());
    ioc_.restart();
    EXPECT_EQ(ioc_.poll() != 0, c.started);
    if (c.started) continue;
    // Not started, it still tests on demand.
    const auto before = tested();
    runtime::sync_wait(ioc_, (*provider)->healthcheck());
    EXPECT_EQ(tested(), before + 1);
    EXPECT_EQ(check->ticks(), 0u);
  }
}

TEST_F(HealthCheckLoop, AnEmptyListTestsNothing) {
  auto check = make(kInterval, false, {});
  runtime::sync_wait(ioc_, check->check());
  EXPECT_EQ(tested(), 0u);
  check->set_proxies({direct_});
  runtime::sync_wait(ioc_, check->check());
  EXPECT_EQ(tested(), 1u);
}

}  // namespace
}  // namespace skarn::app::remote
