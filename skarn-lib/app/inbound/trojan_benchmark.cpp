// The Trojan outbound behind our mixed port (the engine's Dispatcher in
// global mode) against Debian's trojan client, both in front of the same
// trojan server and nginx, in the same run: curl downloading 256 MiB, and
// fresh connections per second (each one a TLS handshake with the server
// and a small HTTP exchange). Beside them, over the same TLS client layer,
// the AnyTLS outbound behind our mixed port to our own AnyTLS inbound.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "skarn-lib/app/inbound/testing/engine_dispatcher.h"
#include "skarn-lib/app/inbound/testing/proxy_download_bench.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/common/tls/identity.h"
#include "skarn-lib/common/tls/material.h"
#include "skarn-lib/proxy/anytls/anytls_outbound.h"
#include "skarn-lib/proxy/anytls/inbound/anytls_inbound.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/testing/trojan_peer.h"
#include "skarn-lib/proxy/trojan/trojan_outbound.h"

namespace {

namespace ip = boost::asio::ip;
namespace t = skarn::proxy::testing;
namespace bench = skarn::app::inbound::testing;

constexpr std::uintmax_t kDownloadBytes = 256u << 20;
// Split evenly over kConnectThreads, 50 each. Keep it divisible: with 7 threads only 399
// connections would be made while 400 were reported.
constexpr int kConnections = 400;
constexpr int kConnectThreads = 8;

// Both TLS outbounds take their settings from here and differ only in server name, so their
// results compare the protocols and not two TLS setups.
skarn::proxy::transport::TlsOptions bench_tls(std::string server_name) {
  auto material = skarn::tls::load_tls_material("bench", true, std::nullopt, std::nullopt, std::nullopt);
  skarn::proxy::transport::TlsOptions tls;
  tls.server_name = std::move(server_name);
  tls.alpn = {"http/1.1"};
  tls.client_config =
      *skarn::tls::load_client_certificate(skarn::tls::load_ca_roots(material), std::nullopt, std::nullopt);
  return tls;
}

skarn::proxy::trojan::HandlerOptions trojan_options(std::uint16_t port, std::string password) {
  skarn::proxy::trojan::HandlerOptions o;
  // Matches the key under which serve_mixed_global registers the handler.
  o.name = "GLOBAL";
  o.server = "127.0.0.1";
  o.port = port;
  o.password = std::move(password);
  o.tls = bench_tls("trojan.skarn.test");
  return o;
}

skarn::proxy::anytls::HandlerOptions anytls_options(std::uint16_t port, std::string password) {
  skarn::proxy::anytls::HandlerOptions o;
  o.name = "GLOBAL";
  o.server = "127.0.0.1";
  o.port = port;
  o.password = std::move(password);
  o.tls = bench_tls("localhost");
  return o;
}

// The peers and ports that both benchmarks share. When error is set, the members after the failed
// step are still empty or 0, so it must be checked first.
struct Setup {
  std::optional<t::Nginx> nginx;
  std::optional<t::TrojanServer> server;
  // Optional for the comparison: if it does not start, error stays empty and only the runs with
  // argument 1 are skipped.
  std::optional<t::TrojanClient> client;
  t::EngineThread engine;
  // The AnyTLS server side has an engine of its own, so its work is not done on the engine whose
  // mixed ports are being timed.
  t::EngineThread anytls_server;
  std::uint16_t ours = 0;
  std::uint16_t anytls = 0;
  std::string error;

  Setup() {
    skarn::log::set_console(false);
    auto site = bench::nginx_with_download(kDownloadBytes);
    if (!site) {
      error = "nginx is not installed";
      return;
    }
    nginx.emplace(std::move(*site));
    // Takes nginx's port, so nginx has to be running before the trojan server starts.
    auto started = t::TrojanServer::start("bench-password", nginx->port);
    if (!started) {
      error = "trojan is not installed";
      return;
    }
    server.emplace(std::move(*started));
    auto peer = t::TrojanClient::start(server->port, server->password);
    if (peer) client.emplace(std::move(*peer));
    ours = bench::serve_mixed_global(
        engine, skarn::proxy::trojan::TrojanHandler::create(trojan_options(server->port, server->password)));

    // AnyTLS: our inbound, relaying directly.
    skarn::proxy::anytls::AnytlsInboundOptions in;
    in.name = "anytls-in";
    const auto anytls_port = t::free_port();
    in.record.addr = skarn::session::SocketAddr(ip::address_v4::loopback(), anytls_port);
    // Direct mode with no extra handlers: what the inbound receives goes out through the DIRECT
    // handler that StaticOutbounds adds, straight to nginx.
    in.record.dispatcher =
        skarn::app::inbound::testing::engine_dispatcher(skarn::app::dispatcher::RunMode::Direct, {});
    in.password = "bench-password";
    in.identity = *skarn::tls::self_signed_p256_identity("anytls");
    anytls_server.serve(*skarn::proxy::anytls::AnytlsInbound::create(std::move(in)));
    t::wait_for_tcp(anytls_port);
    // A second mixed port on the same engine as the Trojan one. Each has its own Dispatcher, so
    // both handlers can be called "GLOBAL" without a clash.
    anytls = bench::serve_mixed_global(
        engine, skarn::proxy::anytls::AnytlsHandler::create(anytls_options(anytls_port, "bench-password")));
  }

  // 0: ours, 1: trojan's client (0 when it is missing), 2: ours over AnyTLS.
  std::uint16_t port(int which) const {
    // A result of 0 means there is no port to use, and the benchmarks test for it before their
    // first iteration.
    if (which == 2) return anytls;
    return which == 0 ? ours : (client ? client->socks_port : 0);
  }
};

Setup& setup() {
  // Built by whichever benchmark runs first and reused by the other, so the peers start once and
  // outside the timed loops.
  static Setup s;
  return s;
}

const char* label(int which) {
  if (which == 2) return "skarn mixed -> AnyTLS -> skarn AnyTLS inbound";
  return which == 0 ? "skarn mixed -> Trojan" : "trojan client";
}

// One fresh connection through the SOCKS5 port: GET / from nginx, read to
// the end.
bool fetch_once(std::uint16_t proxy, std::uint16_t site) {
  const int fd = t::socks5_connect(proxy, site);
  // No descriptor was handed out in this case, so there is nothing to close.
  if (fd < 0) return false;
  // HTTP/1.0 without keep-alive makes nginx close the connection after its reply, and that close
  // is what ends the read loop below. With a persistent connection recv would go on waiting.
  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  bool ok = ::send(fd, get.data(), get.size(), 0) == static_cast<ssize_t>(get.size());
  std::string body;
  char buf[4096];
  // Stops on 0 (closed by the peer) and on -1 (error) alike. If the send failed, ok is false and
  // recv is not called, so n is never read before it is set.
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) body.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // The text is the end of the page, so a reply cut off midway fails here even though the loop
  // ended normally.
  return ok && body.ends_with("hello from nginx\n");
}

void BM_CurlDownload(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const auto port = s.port(static_cast<int>(state.range(0)));
  // Tested before the loop because the setup treats a missing trojan client as no error.
  if (port == 0) return state.SkipWithError("the trojan client did not start");
  for (auto _ : state) {
    if (!bench::download_through(port, s.nginx->port, kDownloadBytes)) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadBytes));
  state.SetLabel(label(static_cast<int>(state.range(0))));
}

void BM_FreshConnections(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const auto port = s.port(static_cast<int>(state.range(0)));
  if (port == 0) return state.SkipWithError("the trojan client did not start");
  for (auto _ : state) {
    // Counted atomically since eight threads may add to it, and made anew for each iteration.
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnectThreads; ++i)
      threads.emplace_back([&] {
        for (int k = 0; k < kConnections / kConnectThreads; ++k)
          if (!fetch_once(port, s.nginx->port)) ++failed;
      });
    // The threads hold references to failed, port and s, so they must all end before this
    // iteration's variables go away. Starting and joining them is part of the measured time.
    for (auto& th : threads) th.join();
    if (failed) state.SkipWithError("a connection failed");
  }
  // Two iterations of 400 give 800 items, reported as connections per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kConnections));
  state.SetLabel(label(static_cast<int>(state.range(0))));
}

}  // namespace

BENCHMARK(BM_CurlDownload)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// Real time matters here too: the benchmark's own thread mostly waits in join, so its CPU time
// would say little about the cost of a connection.
BENCHMARK(BM_FreshConnections)->Arg(0)->Arg(1)->Arg(2)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
