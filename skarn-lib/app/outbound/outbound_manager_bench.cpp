// The outbound manager's build for a large profile (10,000 proxies in 500
// select groups), and one URL-test round over 1,000 members against nginx
// on loopback.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <string>

#include "skarn-lib/app/outbound/outbound_manager_impl.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/config/dns/fake_interfaces.h"
#include "skarn-lib/config/internal/load_internal_config.h"
#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace {

namespace asio = boost::asio;
using skarn::app::outbound::OutboundManagerImpl;

// SOCKS5 and HTTP proxies in turn; each group lists 20 of them and the
// group before it.
std::string large_profile(int proxies, int groups) {
  // For 10,000 proxies and 500 groups, per_group below is 20, so g1 lists g0 and then p20 to p39.
  // A remainder of the division would leave the last proxies in no group.
  std::string text = "proxies:\n";
  for (int i = 0; i < proxies; ++i) {
    text += "  - {name: p" + std::to_string(i) + ", type: " + (i % 2 ? "http" : "socks5") +
            ", server: 10.0.0." + std::to_string(i % 250 + 1) + ", port: " + std::to_string(1000 + i % 5000) + "}\n";
  }
  text += "proxy-groups:\n";
  const int per_group = proxies / groups;
  for (int g = 0; g < groups; ++g) {
    text += "  - {name: g" + std::to_string(g) + ", type: select, proxies: [";
    // The link to the previous group makes one chain through all the groups, which gives the group
    // sort a deep graph. g0 has no link, so there is no loop.
    if (g > 0) text += "g" + std::to_string(g - 1) + ", ";
    for (int i = 0; i < per_group; ++i) {
      text += (i ? ", p" : "p") + std::to_string(g * per_group + i);
    }
    text += "]}\n";
  }
  return text + "rules: ['MATCH,DIRECT']\n";
}

const skarn::config::InternalConfig& large_config() {
  // The static is filled on the first call only, and both build benchmarks call this before their
  // timed loop, so parsing the profile stays out of the results.
  static const skarn::config::InternalConfig config = [] {
    skarn::config::testing::FakeInterfaces interfaces;
    auto loaded = skarn::config::load_internal_config(
        skarn::config::ConfigSource::text(large_profile(10'000, 500)), interfaces);
    if (!loaded.ok()) std::abort();
    return std::move(loaded).value();
  }();
  return config;
}

void BM_ManagerBuild_10kProxies_500Groups(benchmark::State& state) {
  skarn::log::set_level(skarn::log::Level::Warn);
  const auto& config = large_config();
  asio::io_context ioc;
  for (auto _ : state) {
    // This is inside the timed loop on purpose: inputs_from builds the plain handlers, so the
    // result covers them as well as the groups.
    auto inputs = OutboundManagerImpl::inputs_from(config);
    inputs.run_health_checks = false;
    auto built = skarn::runtime::sync_wait(ioc, OutboundManagerImpl::create(std::move(inputs)));
    if (!built.ok()) {
      state.SkipWithError(built.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(built.value());
  }
}
BENCHMARK(BM_ManagerBuild_10kProxies_500Groups)->Unit(benchmark::kMillisecond);

// The handlers already built: the group, GLOBAL and connector steps alone.
void BM_ManagerGroupsOnly_10kProxies_500Groups(benchmark::State& state) {
  skarn::log::set_level(skarn::log::Level::Warn);
  const auto& config = large_config();
  auto prepared = OutboundManagerImpl::inputs_from(config);
  prepared.run_health_checks = false;
  asio::io_context ioc;
  for (auto _ : state) {
    state.PauseTiming();
    // create consumes its inputs, so each round needs a fresh copy, made while the clock is
    // stopped. The copy shares the handlers by pointer and does not build them again.
    auto inputs = prepared;
    state.ResumeTiming();
    auto built = skarn::runtime::sync_wait(ioc, OutboundManagerImpl::create(std::move(inputs)));
    if (!built.ok()) {
      state.SkipWithError(built.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(built.value());
  }
}
BENCHMARK(BM_ManagerGroupsOnly_10kProxies_500Groups)->Unit(benchmark::kMillisecond);

void BM_UrlTestRound_1000Members(benchmark::State& state) {
  skarn::log::set_level(skarn::log::Level::Error);
  auto nginx = skarn::proxy::testing::Nginx::start();
  if (!nginx) {
    state.SkipWithError("nginx is not installed");
    return;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx->port) + "/";
  skarn::app::remote::ProxyManager manager(std::nullopt, skarn::proxy::testing::SystemResolver::shared());
  // create() is evaluated once and its pointer copied, so the 1,000 members are one and the same
  // handler.
  std::vector<skarn::proxy::AnyOutboundHandler> members(1000, skarn::proxy::direct::DirectHandler::create());
  asio::io_context ioc;
  for (auto _ : state) {
    auto results = skarn::runtime::sync_wait(ioc, manager.check_all(members, url));
    for (const auto& r : results) {
      // One failed check ends the benchmark, as a round with failures would not measure the same
      // work. The return leaves both loops.
      if (!r.ok()) {
        state.SkipWithError(r.error().display().c_str());
        return;
      }
    }
  }
}
BENCHMARK(BM_UrlTestRound_1000Members)->Unit(benchmark::kMillisecond);

}  // namespace
