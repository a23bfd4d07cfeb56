// Converting a real-world-sized profile: 10,000 proxies and 50,000 rules.
// SKARN_BENCH_PROFILE=<path> also writes the generated profile there, for
// measuring `skarn check` on it (generated_profile.h).
#include <benchmark/benchmark.h>

#include <string>

#include "skarn-lib/config/internal/convert.h"
#include "skarn-lib/config/load_config.h"
#include "skarn-lib/config/testing/generated_profile.h"

namespace {

const std::string& profile() { return skarn::config::testing::bench_profile(); }

// The conversion alone; the raw record is copied outside the timing.
void BM_ConvertRawConfig_10kProxies_50kRules(benchmark::State& state) {
  auto raw = skarn::config::parse_config_content(profile());
  if (!raw.ok()) {
    state.SkipWithError(raw.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    skarn::config::Config copy = *raw;
    state.ResumeTiming();
    auto converted = skarn::config::convert_raw_config(std::move(copy));
    if (!converted.ok()) {
      state.SkipWithError(converted.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(converted);
  }
}
BENCHMARK(BM_ConvertRawConfig_10kProxies_50kRules)->Unit(benchmark::kMillisecond);

// Profile text to internal configuration.
void BM_LoadAndConvert_10kProxies_50kRules(benchmark::State& state) {
  const std::string& text = profile();
  for (auto _ : state) {
    auto raw = skarn::config::parse_config_content(text);
    if (!raw.ok()) {
      state.SkipWithError(raw.error().display().c_str());
      break;
    }
    auto converted = skarn::config::convert_raw_config(std::move(raw).value());
    if (!converted.ok()) {
      state.SkipWithError(converted.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(converted);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadAndConvert_10kProxies_50kRules)->Unit(benchmark::kMillisecond);

}  // namespace
