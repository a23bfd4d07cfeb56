/*
 * Builds a large YAML profile as one string, section by section, with entries that depend only on
 * their index, so equal arguments give equal text. Proxies rotate through three types and rules
 * through eight kinds. Groups and rules refer to proxies by computed names, so the index
 * arithmetic there must agree with the rotation in the proxy loop.
 */
#include "skarn-lib/config/testing/generated_profile.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

namespace skarn::config::testing {

std::string generate_profile(int proxies, int rules) {
  std::string out;
  // A rough size, to save regrowing the string: 10,000 proxies and 50,000 rules reserve 2,000,000
  // + 2,400,000 bytes.
  out.reserve(static_cast<size_t>(proxies) * 200 + static_cast<size_t>(rules) * 48);
  out += "mixed-port: 7890\nsocks-port: 7891\nallow-lan: false\nmode: rule\nlog-level: info\n";
  // Every server, nameserver, download and check URL is a loopback address
  // on the discard port, where nothing answers: a benchmark that starts
  // components from this profile sends nothing off the machine.
  out += "dns:\n  enable: true\n";
  out += "  nameserver: ['udp://127.0.0.1:9', 'https://127.0.0.1:9/dns-query', 'tls://127.0.0.2:9']\n";
  out += "  fallback: ['tcp://127.0.0.3:9']\n  nameserver-policy: {'+.corp.example': 'udp://127.0.0.4:9'}\n";
  // Named, so the built-in bootstrap servers (outside addresses) are not used.
  out += "  default-nameserver: ['udp://127.0.0.5:9']\n";
  out += "hosts:\n";
  for (int i = 0; i < 100; ++i) out += fmt::format("  'h{}.lan': 127.1.{}.{}\n", i, i / 250, i % 250 + 1);
  out += "tun: {enable: true, routes: [0.0.0.0/1, 128.0.0.0/1]}\n";
  // The anchor must come before the proxies, because a YAML alias can only refer to an anchor
  // already defined.
  out += "common: &common\n  udp: true\n  skip-cert-verify: false\n";
  out += "rule-providers:\n";
  for (int i = 0; i < 20; ++i)
    out += fmt::format("  set{0}: {{type: http, url: 'http://127.0.0.1:9/{0}.yaml', behavior: domain}}\n", i);
  out += "proxies:\n";
  for (int i = 0; i < proxies; ++i) {
    switch (i % 3) {
      case 0:
        // Doubled braces come out as single ones. The index is spread over two address bytes:
        // entry 300 gets 127.1.44.1.
        out += fmt::format(
            "  - {{name: \"ss-{0}\", type: ss, server: 127.{1}.{2}.1, port: {3}, cipher: "
            "aes-128-gcm, password: \"p{0}\", udp: true}}\n",
            i, i / 256 % 256, i % 256, 10000 + i % 50000);
        break;
      case 1:
        out += fmt::format(
            "  - name: trojan-{0}\n    <<: *common\n    type: trojan\n    server: 127.{1}.{2}.2\n"
            "    port: 443\n    password: \"secret-{0}\"\n    sni: host{0}.example.com\n",
            i, i / 256 % 256, i % 256);
        break;
      default:
        // {0:012} pads the index to twelve digits, the length of the last UUID group.
        out += fmt::format(
            "  - name: vmess-{0}\n    type: vmess\n    server: 127.{1}.{2}.3\n    port: 8443\n"
            "    uuid: 6f1c2b8e-0000-4000-8000-{0:012}\n    alterId: 0\n    cipher: auto\n"
            "    network: ws\n    ws-opts: {{path: /ray, headers: {{Host: v{0}.example.net}}}}\n",
            i, i / 256 % 256, i % 256);
    }
  }
  out += "proxy-groups:\n  - name: auto\n    type: url-test\n    url: http://127.0.0.1:9/generate_204\n"
         "    interval: 300\n    proxies:\n";
  // Names of the form ss-N exist only for multiples of three, so the index is rounded down: 10
  // gives ss-9 and 20 gives ss-18.
  for (int i = 0; i < proxies; i += 10) out += fmt::format("      - ss-{}\n", i - i % 3);
  out += "  - {name: pick, type: select, proxies: [auto, DIRECT]}\n";
  out += "rules:\n";
  for (int i = 0; i < rules; ++i) {
    switch (i % 8) {
      case 0: out += fmt::format("  - DOMAIN-SUFFIX,site{}.example.com,auto\n", i); break;
      case 1: out += fmt::format("  - DOMAIN-KEYWORD,keyword{},DIRECT\n", i); break;
      case 2: out += fmt::format("  - IP-CIDR,10.{}.{}.0/24,auto,no-resolve\n", i / 256 % 256, i % 256); break;
      case 3: out += fmt::format("  - DOMAIN,host{}.example.org,REJECT\n", i); break;
      case 4: out += fmt::format("  - DST-PORT,{},pick\n", 1000 + i % 60000); break;
      // The remainder keeps the index within the existing proxies, and / 3 * 3 rounds it down to
      // an ss entry: with 10 proxies, rule 5 points to ss-3. With zero proxies this would divide
      // by zero.
      case 5: out += fmt::format("  - RULE-SET,set{},ss-{}\n", i % 20, (i % proxies) / 3 * 3); break;
      case 6: out += fmt::format("  - DOMAIN-REGEX,^ad{}[0-9]*\\.example\\.com$,REJECT\n", i); break;
      default: out += fmt::format("  - AND,((DOMAIN,a{}.test),(NETWORK,UDP)),pick\n", i);
    }
  }
  // Comes last because it matches everything, and rules after it would not be reached.
  out += "  - MATCH,auto\n";
  return out;
}

const std::string& bench_profile() {
  // A local static is built on the first call, even when several threads call at once, so the file
  // is written at most once per run.
  static const std::string text = [] {
    std::string t = generate_profile(10'000, 50'000);
    if (const char* path = std::getenv("SKARN_BENCH_PROFILE")) std::ofstream(path) << t;
    return t;
  }();
  return text;
}

}  // namespace skarn::config::testing
