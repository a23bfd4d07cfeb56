// The Shadowsocks outbound behind our mixed port (the engine's Dispatcher
// in global mode) against Debian's ss-local, both in front of the same
// ss-server and nginx, in the same run: curl downloading 256 MiB through
// each, for aes-128-gcm and chacha20-ietf-poly1305.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "skarn-lib/app/inbound/testing/engine_dispatcher.h"
#include "skarn-lib/app/inbound/testing/proxy_download_bench.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"
#include "skarn-lib/proxy/shadowsocks/shadowsocks_outbound.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace {

namespace ip = boost::asio::ip;
namespace t = skarn::proxy::testing;
namespace bench = skarn::app::inbound::testing;

// 256 shifted left by 20 is 268,435,456 bytes, which still fits an unsigned int. The same constant
// sizes the file nginx serves and the count curl must report, so the two cannot drift apart.
constexpr std::uintmax_t kSsDownloadBytes = 256u << 20;
// The order matters: range(0) indexes both this array and SsBenchSetup::rigs. A new cipher also
// needs its own pair of Args lines at the registration.
const char* const kSsBenchCiphers[] = {"aes-128-gcm", "chacha20-ietf-poly1305"};
constexpr const char* kSsBenchPassword = "bench-password";

// One cipher's server and the two clients in front of it.
struct CipherRig {
  std::uint16_t server_port = 0;
  // Held in the rig, like ss_local below, so that both processes stay up for as long as the
  // benchmarks use their ports.
  t::ChildProcess server;
  std::uint16_t ss_local_port = 0;
  t::ChildProcess ss_local;
  std::uint16_t ours = 0;
};

struct SsBenchSetup {
  std::optional<t::Nginx> nginx;
  std::vector<CipherRig> rigs;
  // One engine carries the mixed ports of both ciphers. Being declared after nginx and rigs, it is
  // destroyed before them, so our listeners go before the peers they talk to.
  t::EngineThread engine;
  std::string error;

  // Returns at the first thing that fails and leaves the reason in error. After that nginx may be
  // empty and rigs shorter than the cipher list, so check error before touching either.
  SsBenchSetup() {
    skarn::log::set_console(false);
    auto site = bench::nginx_with_download(kSsDownloadBytes);
    if (!site) {
      error = "nginx is not installed";
      return;
    }
    nginx.emplace(std::move(*site));
    auto ss_server = t::find_program("ss-server");
    auto ss_local = t::find_program("ss-local");
    if (!ss_server || !ss_local) {
      error = "shadowsocks-libev is not installed";
      return;
    }
    for (const char* cipher : kSsBenchCiphers) {
      CipherRig rig;
      rig.server_port = t::free_port();
      // The server, ss-local and our handler must agree on password and cipher; all three take
      // them from the same two constants.
      rig.server = t::ChildProcess({*ss_server, "-s", "127.0.0.1", "-p", std::to_string(rig.server_port), "-k",
                                    kSsBenchPassword, "-m", cipher});
      rig.ss_local_port = t::free_port();
      // -s and -p name the server to reach, -b and -l the SOCKS address ss-local itself listens
      // on.
      rig.ss_local = t::ChildProcess({*ss_local, "-s", "127.0.0.1", "-p", std::to_string(rig.server_port), "-b",
                                      "127.0.0.1", "-l", std::to_string(rig.ss_local_port), "-k", kSsBenchPassword,
                                      "-m", cipher});
      skarn::proxy::shadowsocks::HandlerOptions o;
      o.name = "GLOBAL";
      o.server = "127.0.0.1";
      o.port = rig.server_port;
      o.password = kSsBenchPassword;
      o.cipher = cipher;
      rig.ours = bench::serve_mixed_global(engine, skarn::proxy::shadowsocks::ShadowsocksHandler::create(std::move(o)));
      // Our own port needs no second wait: serve_mixed_global has already waited for it and
      // returns 0 on failure.
      if (!t::wait_for_tcp(rig.server_port) || !t::wait_for_tcp(rig.ss_local_port) || rig.ours == 0) {
        error = std::string("a peer did not start for ") + cipher;
        return;
      }
      // Added only once all three ports accept, which keeps rigs[i] in step with
      // kSsBenchCiphers[i].
      rigs.push_back(std::move(rig));
    }
  }
};

SsBenchSetup& ss_bench_setup() {
  // Built on the first call and then shared by all four argument pairs, so starting the peers and
  // writing the file stay outside the timed loops.
  static SsBenchSetup s;
  return s;
}

// range(0): the cipher; range(1): 0 ours, 1 ss-local.
void BM_ShadowsocksDownload(benchmark::State& state) {
  auto& s = ss_bench_setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const auto& rig = s.rigs[static_cast<std::size_t>(state.range(0))];
  const bool ours = state.range(1) == 0;
  const auto port = ours ? rig.ours : rig.ss_local_port;
  for (auto _ : state) {
    if (!bench::download_through(port, s.nginx->port, kSsDownloadBytes)) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSsDownloadBytes));
  state.SetLabel(std::string(ours ? "skarn mixed -> Shadowsocks " : "ss-local ") +
                 kSsBenchCiphers[state.range(0)]);
}

}  // namespace

// {1, 0}, for example, is chacha20-ietf-poly1305 through our port. Wall-clock time is used because
// the work happens in curl, the servers and the engine, not on the benchmark's own thread.
BENCHMARK(BM_ShadowsocksDownload)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
