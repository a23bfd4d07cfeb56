// Reading a real-world-sized profile: 10,000 proxies and 50,000 rules.
// SKARN_BENCH_PROFILE=<path> also writes the generated profile there, for
// measuring `skarn check` on it (generated_profile.h).
#include <benchmark/benchmark.h>

#include <string>

#include "skarn-lib/config/load_config.h"
#include "skarn-lib/config/testing/generated_profile.h"

namespace {

const std::string& profile() { return skarn::config::testing::bench_profile(); }

void BM_ParseConfigContent_10kProxies_50kRules(benchmark::State& state) {
  const std::string& text = profile();
  for (auto _ : state) {
    auto config = skarn::config::parse_config_content(text);
    if (!config.ok()) {
      state.SkipWithError(config.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseConfigContent_10kProxies_50kRules)->Unit(benchmark::kMillisecond);

}  // namespace
