#pragma once

#include <string>

namespace skarn::config::testing {

// A real-world-shaped profile with `proxies` proxy entries and `rules` rule
// lines (plus a final MATCH): Shadowsocks entries in flow style, Trojan
// entries merging a shared anchor, VMess entries over WebSocket; a url-test
// group over every tenth entry and a select group; 20 http
// rule providers, 100 hosts, a tun section and a DNS section with several
// nameserver kinds; rules of eight kinds, every target defined. `proxies`
// must be at least 1.
std::string generate_profile(int proxies, int rules);

// generate_profile(10'000, 50'000), built once. With SKARN_BENCH_PROFILE=<path>
// it is also written there, for measuring `skarn check` on it.
const std::string& bench_profile();

}  // namespace skarn::config::testing
