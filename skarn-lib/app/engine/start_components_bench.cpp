// Start-up time of a real-world-sized profile: 10,000 proxies and 50,000
// rules, from the profile text to "all core components initialized", and the
// component start-up alone. SKARN_BENCH_PROFILE=<path> also writes the
// generated profile there, for timing `skarn run` on it.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <string>

#include "skarn-lib/app/engine/start_components.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/config/load_config.h"
#include "skarn-lib/config/testing/generated_profile.h"

namespace {

namespace asio = boost::asio;
using skarn::app::engine::RuntimeComponents;

std::filesystem::path work_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("skarn-start-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// Builds one set, then stops it and lets its tasks end outside the timing.
void build_once(benchmark::State& state, asio::io_context& ioc, skarn::config::InternalConfig config) {
  skarn::runtime::CancellationToken token;
  auto dir = work_dir();
  auto built = skarn::runtime::sync_wait(ioc, skarn::app::engine::start_components(std::move(config), dir, token));
  state.PauseTiming();
  if (!built.ok()) {
    state.SkipWithError(built.error().display().c_str());
  } else {
    skarn::runtime::sync_wait(ioc, skarn::app::engine::stop_components(*built));
  }
  token.cancel();
  ioc.restart();
  ioc.poll();
  state.ResumeTiming();
}

void BM_ProfileTextToComponents_10kProxies_50kRules(benchmark::State& state) {
  skarn::log::set_level(skarn::log::Level::Warn);
  const std::string& text = skarn::config::testing::bench_profile();
  asio::io_context ioc;
  for (auto _ : state) {
    auto config = skarn::config::load_config(skarn::config::ConfigSource::text(text));
    if (!config.ok()) {
      state.SkipWithError(config.error().display().c_str());
      break;
    }
    build_once(state, ioc, std::move(config).value());
  }
}
BENCHMARK(BM_ProfileTextToComponents_10kProxies_50kRules)->Unit(benchmark::kMillisecond);

void BM_StartComponents_10kProxies_50kRules(benchmark::State& state) {
  skarn::log::set_level(skarn::log::Level::Warn);
  auto loaded = skarn::config::load_config(skarn::config::ConfigSource::text(skarn::config::testing::bench_profile()));
  if (!loaded.ok()) {
    state.SkipWithError(loaded.error().display().c_str());
    return;
  }
  asio::io_context ioc;
  for (auto _ : state) {
    state.PauseTiming();
    skarn::config::InternalConfig copy = *loaded;
    state.ResumeTiming();
    build_once(state, ioc, std::move(copy));
  }
}
BENCHMARK(BM_StartComponents_10kProxies_50kRules)->Unit(benchmark::kMillisecond);

}  // namespace
