// The VMess outbound (aes-128-gcm, AEAD header, TCP) behind our mixed port
// (the engine's Dispatcher in global mode) against v2ray's own VMess client,
// both in front of the same v2ray server and nginx, in the same run: curl
// downloading 256 MiB through each.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "skarn-lib/app/inbound/testing/engine_dispatcher.h"
#include "skarn-lib/app/inbound/testing/proxy_download_bench.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/testing/v2ray_peer.h"
#include "skarn-lib/proxy/vmess/vmess_outbound.h"

namespace {

namespace ip = boost::asio::ip;
namespace t = skarn::proxy::testing;
namespace bench = skarn::app::inbound::testing;

constexpr std::uintmax_t kVmessDownloadBytes = 256u << 20;
constexpr const char* kBenchUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

struct VmessSetup {
  std::optional<t::Nginx> nginx;
  std::optional<t::V2rayServer> server;
  std::optional<t::V2rayClient> client;
  t::EngineThread engine;
  std::uint16_t ours = 0;
  std::string error;

  VmessSetup() {
    skarn::log::set_console(false);
    auto site = bench::nginx_with_download(kVmessDownloadBytes);
    if (!site) {
      error = "nginx is not installed";
      return;
    }
    nginx.emplace(std::move(*site));
    auto started =
        t::V2rayServer::start("vmess", fmt::format(R"({{"clients": [{{"id": "{}", "alterId": 0}}]}})", kBenchUser));
    if (!started) {
      error = "v2ray is not installed";
      return;
    }
    server.emplace(std::move(*started));
    auto peer = t::V2rayClient::start(fmt::format(
        R"({{"protocol": "vmess", "settings": {{"vnext": [{{"address": "127.0.0.1", "port": {},
"users": [{{"id": "{}", "alterId": 0, "security": "aes-128-gcm"}}]}}]}}}})",
        server->port, kBenchUser));
    if (peer) client.emplace(std::move(*peer));
    skarn::proxy::vmess::HandlerOptions o;
    o.name = "GLOBAL";
    o.server = "127.0.0.1";
    o.port = server->port;
    o.uuid = kBenchUser;
    o.security = "aes-128-gcm";
    ours = bench::serve_mixed_global(engine, skarn::proxy::vmess::VmessHandler::create(o));
  }

  // 0: ours, 1: v2ray's client; 0 when that one is missing.
  std::uint16_t port(int which) const { return which == 0 ? ours : (client ? client->socks_port : 0); }
};

VmessSetup& vmess_setup() {
  static VmessSetup s;
  return s;
}

void BM_VmessDownload(benchmark::State& state) {
  auto& s = vmess_setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const int which = static_cast<int>(state.range(0));
  const auto port = s.port(which);
  if (port == 0) return state.SkipWithError("the v2ray client did not start");
  for (auto _ : state) {
    if (!bench::download_through(port, s.nginx->port, kVmessDownloadBytes)) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVmessDownloadBytes));
  state.SetLabel(which == 0 ? "skarn mixed -> VMess" : "v2ray client");
}

}  // namespace

// Alternating runs of each side, so a busy moment of the machine hits both.
BENCHMARK(BM_VmessDownload)->Arg(0)->Arg(1)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
