// curl downloading 256 MiB from nginx through our mixed port, once over the
// Trojan outbound (TLS over TCP to Debian's trojan server) and once over the
// Hysteria2 outbound to our own Hysteria2 inbound (QUIC on loopback), in the
// same run. Besides the rate, the CPU time of this process per GiB moved: for
// Hysteria2 that covers both ends, for Trojan only the client end (the
// server is another process, whose CPU is reported as a second counter).
// Beside them, iperf3's UDP rate on loopback at no rate limit in the same
// run: what the machine moves over bare UDP, one datagram per system call,
// against which the Hysteria2 figure is read.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "skarn-lib/app/inbound/testing/engine_dispatcher.h"
#include "skarn-lib/app/inbound/testing/proxy_download_bench.h"
#include "skarn-lib/common/testing/child_process.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/common/tls/identity.h"
#include "skarn-lib/common/tls/material.h"
#include "skarn-lib/proxy/hysteria2/hysteria2_inbound.h"
#include "skarn-lib/proxy/hysteria2/hysteria2_outbound.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/testing/trojan_peer.h"
#include "skarn-lib/proxy/trojan/trojan_outbound.h"

namespace {

namespace ip = boost::asio::ip;
namespace t = skarn::proxy::testing;
namespace bench = skarn::app::inbound::testing;

constexpr std::uintmax_t kHy2BenchBytes = 256u << 20;

std::shared_ptr<const skarn::tls::TlsClientConfig> hy2_bench_tls() {
  auto material = skarn::tls::load_tls_material("bench", true, std::nullopt, std::nullopt, std::nullopt);
  return *skarn::tls::load_client_certificate(skarn::tls::load_ca_roots(material), std::nullopt, std::nullopt);
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, from /proc.
double other_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The process whose command line names a file under `dir` (the peer's
// own configuration), or -1.
pid_t peer_pid(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (args.find(dir.string()) != std::string::npos) return pid_t(std::stol(name));
  }
  return -1;
}

struct Hy2BenchSetup {
  std::optional<t::Nginx> nginx;
  std::optional<t::TrojanServer> trojan;
  t::EngineThread client_engine;
  t::EngineThread server_engine;
  std::uint16_t trojan_mixed = 0;
  std::uint16_t hy2_mixed = 0;
  std::string error;

  Hy2BenchSetup() {
    skarn::log::set_console(false);
    auto site = bench::nginx_with_download(kHy2BenchBytes);
    if (!site) {
      error = "nginx is not installed";
      return;
    }
    nginx.emplace(std::move(*site));

    // Hysteria2: our inbound relaying directly.
    skarn::proxy::hysteria2::Hysteria2InboundOptions in;
    in.name = "hy-in";
    const auto hy_port = t::free_port();
    in.record.addr = skarn::session::SocketAddr(ip::address_v4::loopback(), hy_port);
    in.record.dispatcher = std::make_shared<t::RelaySink>();
    in.password = "bench-password";
    in.identity = *skarn::tls::self_signed_p256_identity("hysteria2");
    server_engine.serve(std::make_shared<skarn::proxy::hysteria2::Hysteria2Inbound>(std::move(in)));
    skarn::proxy::hysteria2::HystOption out;
    out.name = "GLOBAL";
    out.server = "127.0.0.1";
    out.port = hy_port;
    out.server_is_ip = true;
    out.sni = "localhost";
    out.alpn = {"h3"};
    out.tls = hy2_bench_tls();
    out.password = "bench-password";
    hy2_mixed = bench::serve_mixed_global(client_engine, skarn::proxy::hysteria2::Hysteria2Handler::create(std::move(out)));

    auto started = t::TrojanServer::start("bench-password", nginx->port);
    if (started) {
      trojan.emplace(std::move(*started));
      skarn::proxy::trojan::HandlerOptions o;
      o.name = "GLOBAL";
      o.server = "127.0.0.1";
      o.port = trojan->port;
      o.password = trojan->password;
      skarn::proxy::transport::TlsOptions tls;
      tls.server_name = "trojan.skarn.test";
      tls.alpn = {"http/1.1"};
      tls.client_config = hy2_bench_tls();
      o.tls = std::move(tls);
      trojan_mixed = bench::serve_mixed_global(client_engine, skarn::proxy::trojan::TrojanHandler::create(std::move(o)));
    }
  }
};

Hy2BenchSetup& hy2_setup() {
  static Hy2BenchSetup s;
  return s;
}

void BM_Download256MiB(benchmark::State& state) {
  auto& s = hy2_setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const bool hysteria = state.range(0) == 1;
  const auto port = hysteria ? s.hy2_mixed : s.trojan_mixed;
  if (port == 0) return state.SkipWithError("trojan is not installed");
  const double cpu_before = process_cpu_seconds();
  const pid_t peer = !hysteria && s.trojan ? peer_pid(s.trojan->dir.path()) : -1;
  const double peer_before = peer > 0 ? other_cpu_seconds(peer) : 0;
  for (auto _ : state) {
    if (!bench::download_through(port, s.nginx->port, kHy2BenchBytes)) state.SkipWithError("download failed");
  }
  const double gib = double(state.iterations() * kHy2BenchBytes) / double(1u << 30);
  state.counters["cpu_s_per_GiB"] = (process_cpu_seconds() - cpu_before) / gib;
  if (peer > 0) state.counters["server_cpu_s_per_GiB"] = (other_cpu_seconds(peer) - peer_before) / gib;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHy2BenchBytes));
  state.counters["Gbit_s"] =
      benchmark::Counter(double(state.iterations() * kHy2BenchBytes) * 8 / 1e9, benchmark::Counter::kIsRate);
  state.SetLabel(hysteria ? "mixed -> Hysteria2 -> our inbound" : "mixed -> Trojan -> trojan");
}

bool has_sums(const nlohmann::json& end, const char* key) {
  const auto it = end.find(key);
  return it != end.end() && it->is_object() && it->contains("bytes") && (*it)["bytes"].is_number() &&
         it->contains("seconds") && (*it)["seconds"].is_number() && (*it)["seconds"].get<double>() > 0;
}

// iperf3 -u -b 0 on loopback for a fixed time, datagrams of the size our
// QUIC packets have: what arrived, and what was sent.
void BM_Iperf3UdpLoopback(benchmark::State& state) {
  const auto iperf3 = skarn::testing::find_program("iperf3");
  if (!iperf3) return state.SkipWithError("iperf3 is not installed");
  constexpr int kSeconds = 3;
  double received = 0, sent = 0, seconds = 0;
  for (auto _ : state) {
    const auto port = std::to_string(t::free_port());
    skarn::testing::ChildProcess server({*iperf3, "-s", "-1", "-B", "127.0.0.1", "-p", port});
    // The client fails while the server is not listening yet: try again.
    nlohmann::json report;
    for (int attempt = 0; attempt < 50 && report.is_null(); ++attempt) {
      auto run = skarn::testing::run_program({*iperf3, "-c", "127.0.0.1", "-p", port, "-u", "-b", "0", "-l", "1452",
                                              "-t", std::to_string(kSeconds), "-J"});
      auto parsed = nlohmann::json::parse(run.out, nullptr, false);
      // A run that failed (the server not up yet, or busy) still reports,
      // without the sums.
      const auto* sums = parsed.is_object() ? &parsed["end"] : nullptr;
      if (run.status == 0 && sums && sums->is_object() && has_sums(*sums, "sum_received") && has_sums(*sums, "sum_sent"))
        report = std::move(*sums);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (report.is_null()) return state.SkipWithError("iperf3 did not run");
    received += report["sum_received"]["bytes"].get<double>();
    sent += report["sum_sent"]["bytes"].get<double>();
    seconds += report["sum_received"]["seconds"].get<double>();
  }
  state.counters["sent_Gbit_s"] = sent * 8 / seconds / 1e9;
  state.counters["received_Gbit_s"] = received * 8 / seconds / 1e9;
  state.SetLabel("iperf3 -u -b 0 -l 1452 on loopback (received)");
}

}  // namespace

BENCHMARK(BM_Iperf3UdpLoopback)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Download256MiB)->Arg(0)->Arg(1)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
