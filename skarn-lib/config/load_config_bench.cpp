// Reading a real-world-sized profile: 10,000 proxies and 50,000 rules.
// SKARN_BENCH_PROFILE=<path> also writes the generated profile there, for
// measuring `skarn check` on it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "skarn-lib/config/load_config.h"

namespace {

std::string generate_profile(int proxies, int rules) {
  std::string out;
  out.reserve(static_cast<size_t>(proxies) * 200 + static_cast<size_t>(rules) * 40);
  out += "mixed-port: 7890\nallow-lan: false\nmode: rule\nlog-level: info\n";
  out += "dns:\n  enable: true\n  nameserver: [223.5.5.5, 'https://dns.example/dns-query']\n";
  out += "common: &common\n  udp: true\n  skip-cert-verify: false\n";
  out += "proxies:\n";
  for (int i = 0; i < proxies; ++i) {
    switch (i % 3) {
      case 0:
        out += fmt::format(
            "  - {{name: \"ss-{0}\", type: ss, server: 10.{1}.{2}.1, port: {3}, cipher: "
            "aes-128-gcm, password: \"p{0}\", udp: true}}\n",
            i, i / 256 % 256, i % 256, 10000 + i % 50000);
        break;
      case 1:
        out += fmt::format(
            "  - name: trojan-{0}\n    <<: *common\n    type: trojan\n    server: "
            "host{0}.example.com\n    port: 443\n    password: \"secret-{0}\"\n    sni: "
            "host{0}.example.com\n",
            i);
        break;
      default:
        out += fmt::format(
            "  - name: vmess-{0}\n    type: vmess\n    server: v{0}.example.net\n    port: "
            "'8443'\n    uuid: 6f1c2b8e-0000-4000-8000-{0:012}\n    alterId: 0\n    cipher: auto\n"
            "    network: ws\n    ws-opts: {{path: /ray, headers: {{Host: v{0}.example.net}}}}\n",
            i);
    }
  }
  out += "proxy-groups:\n  - name: auto\n    type: url-test\n    url: http://www.gstatic.com/generate_204\n    interval: 300\n    proxies:\n";
  for (int i = 0; i < proxies; i += 10) out += fmt::format("      - ss-{}\n", i - i % 3);
  out += "rules:\n";
  for (int i = 0; i < rules; ++i) {
    switch (i % 4) {
      case 0: out += fmt::format("  - DOMAIN-SUFFIX,site{}.example.com,auto\n", i); break;
      case 1: out += fmt::format("  - DOMAIN-KEYWORD,keyword{},DIRECT\n", i); break;
      case 2: out += fmt::format("  - IP-CIDR,10.{}.{}.0/24,auto,no-resolve\n", i / 256 % 256, i % 256); break;
      default: out += fmt::format("  - DOMAIN,host{}.example.org,REJECT\n", i);
    }
  }
  out += "  - MATCH,auto\n";
  return out;
}

const std::string& profile() {
  static const std::string text = [] {
    std::string t = generate_profile(10'000, 50'000);
    if (const char* path = std::getenv("SKARN_BENCH_PROFILE")) std::ofstream(path) << t;
    return t;
  }();
  return text;
}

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
