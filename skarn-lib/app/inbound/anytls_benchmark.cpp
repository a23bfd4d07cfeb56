// curl downloading 256 MiB from nginx through our mixed port (the engine's
// Dispatcher in global mode), in the same run once over the AnyTLS
// outbound to our own AnyTLS inbound and once over the Trojan outbound to
// Debian's trojan server: the same TLS client layer towards a TLS server
// on loopback, with the one protocol's framing or the other's on top.
// Then fresh connections per second the same two ways (each a TCP and TLS
// handshake with the server and a small HTTP exchange).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "skarn-lib/app/inbound/testing/engine_dispatcher.h"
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

// 256u << 20 is 268,435,456 bytes. The same figure sizes the file nginx serves, checks what curl
// reports and feeds the byte rate, so changing it here keeps all three in step.
constexpr std::uintmax_t kAnytlsBenchBytes = 256u << 20;
// Split evenly over the threads below, 400 / 8 = 50 each. Keep it a multiple of the thread count:
// the division drops a remainder, while the reported rate still counts the full number.
constexpr int kAnytlsBenchConnections = 400;
constexpr int kAnytlsBenchThreads = 8;

// Both outbounds get their TLS settings from here and differ only in the server name, so the
// comparison isn't skewed by a different client configuration.
skarn::proxy::transport::TlsOptions anytls_bench_tls(std::string server_name) {
  auto material = skarn::tls::load_tls_material("bench", true, std::nullopt, std::nullopt, std::nullopt);
  skarn::proxy::transport::TlsOptions tls;
  tls.server_name = std::move(server_name);
  tls.alpn = {"http/1.1"};
  tls.client_config =
      *skarn::tls::load_client_certificate(skarn::tls::load_ca_roots(material), std::nullopt, std::nullopt);
  return tls;
}

// The servers and listeners both benchmarks share. Members are destroyed in reverse order, so the
// two engine threads go before the trojan and nginx processes they talk to.
struct AnytlsBenchSetup {
  std::optional<t::Nginx> nginx;
  std::optional<t::TrojanServer> trojan;
  t::EngineThread client_engine;
  t::EngineThread server_engine;
  std::uint16_t anytls_mixed = 0;
  std::uint16_t trojan_mixed = 0;
  std::string error;

  // Without nginx nothing can be measured, so `error` is set and both benchmarks skip. Without
  // trojan only `trojan_mixed` stays 0, and the AnyTLS runs still go ahead.
  AnytlsBenchSetup() {
    skarn::log::set_console(false);
    auto site = t::Nginx::start();
    if (!site) {
      error = "nginx is not installed";
      return;
    }
    nginx.emplace(std::move(*site));
    // resize_file needs an existing file, so an empty one is created first. Growing it fills it
    // with zero bytes, without writing 256 MiB from here.
    std::ofstream(nginx->dir.path() / "www" / "big.bin").close();
    std::filesystem::resize_file(nginx->dir.path() / "www" / "big.bin", kAnytlsBenchBytes);

    // AnyTLS: our inbound, relaying directly.
    skarn::proxy::anytls::AnytlsInboundOptions in;
    in.name = "any-in";
    // Kept in a local because `in` is moved into the inbound below, and the outbound must dial the
    // same port.
    const auto any_port = t::free_port();
    in.record.addr = skarn::session::SocketAddr(ip::address_v4::loopback(), any_port);
    in.record.dispatcher =
        skarn::app::inbound::testing::engine_dispatcher(skarn::app::dispatcher::RunMode::Direct, {});
    in.password = "bench-password";
    in.identity = *skarn::tls::self_signed_p256_identity("anytls");
    server_engine.serve(*skarn::proxy::anytls::AnytlsInbound::create(std::move(in)));
    t::wait_for_tcp(any_port);
    skarn::proxy::anytls::HandlerOptions out;
    // Must match the key under which serve_mixed registers the handler.
    out.name = "GLOBAL";
    out.server = "127.0.0.1";
    out.port = any_port;
    // Must equal the password given to the inbound above.
    out.password = "bench-password";
    out.tls = anytls_bench_tls("localhost");
    anytls_mixed = serve_mixed(skarn::proxy::anytls::AnytlsHandler::create(std::move(out)));

    // Trojan comes last so that the early return leaves the finished AnyTLS path in place.
    auto started = t::TrojanServer::start("bench-password", nginx->port);
    if (!started) return;
    trojan.emplace(std::move(*started));
    skarn::proxy::trojan::HandlerOptions o;
    o.name = "GLOBAL";
    o.server = "127.0.0.1";
    o.port = trojan->port;
    o.password = trojan->password;
    o.tls = anytls_bench_tls("trojan.skarn.test");
    trojan_mixed = serve_mixed(skarn::proxy::trojan::TrojanHandler::create(std::move(o)));
  }

  // Puts a mixed listener with its own dispatcher in front of one outbound and returns its port.
  // Both listeners run on `client_engine`, so the port alone decides which protocol a client's
  // traffic takes.
  std::uint16_t serve_mixed(skarn::proxy::AnyOutboundHandler handler) {
    const auto port = t::free_port();
    skarn::proxy::inbound::InboundRecord record;
    record.addr = skarn::session::SocketAddr(ip::address_v4::loopback(), port);
    // Global mode with a single handler in the map, so there is no rule matching between the
    // listener and the outbound under test.
    record.dispatcher = skarn::app::inbound::testing::engine_dispatcher(skarn::app::dispatcher::RunMode::Global,
                                                                         {{"GLOBAL", std::move(handler)}});
    record.authenticator = skarn::proxy::inbound::PlainAuthenticator::create({});
    client_engine.serve(std::make_shared<skarn::proxy::mixed::MixedInbound>(std::move(record)));
    t::wait_for_tcp(port);
    return port;
  }

  // 0: AnyTLS, 1: Trojan; 0 when that one is missing.
  std::uint16_t port(int which) const { return which == 0 ? anytls_mixed : trojan_mixed; }
};

// Built on the first call and then shared by every benchmark run in the process. The benchmarks
// call it ahead of their timed loops, which keeps the start-up cost out of the figures.
AnytlsBenchSetup& anytls_setup() {
  static AnytlsBenchSetup s;
  return s;
}

const char* anytls_bench_label(int which) {
  return which == 0 ? "mixed -> AnyTLS -> our AnyTLS inbound" : "mixed -> Trojan -> trojan";
}

// One fresh connection through the SOCKS5 port: GET / from nginx, read to
// the end.
bool anytls_fetch_once(std::uint16_t proxy, std::uint16_t site) {
  // `proxy` is the local mixed port and `site` the nginx port asked for through it.
  const int fd = t::socks5_connect(proxy, site);
  if (fd < 0) return false;
  const std::string get = "GET / HTTP/1.0\r\n\r\n";
  // A short send counts as a failure; the request is tiny, so it isn't retried.
  bool ok = ::send(fd, get.data(), get.size(), 0) == static_cast<ssize_t>(get.size());
  std::string body;
  char buf[4096];
  // HTTP/1.0 without keep-alive makes nginx close after the response, so recv returning 0 ends the
  // loop. An error ends it too, and the check on the body's tail then catches a cut-off response.
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) body.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // `body` also holds the status line and headers, hence a comparison of the end only.
  return ok && body.ends_with("hello from nginx\n");
}

void BM_AnytlsDownload256MiB(benchmark::State& state) {
  auto& s = anytls_setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const auto port = s.port(static_cast<int>(state.range(0)));
  if (port == 0) return state.SkipWithError("trojan is not installed");
  const std::string url = "http://127.0.0.1:" + std::to_string(s.nginx->port) + "/big.bin";
  for (auto _ : state) {
    auto got = t::run_program({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", "--proxy",
                               "socks5h://127.0.0.1:" + std::to_string(port), url});
    // The exit status alone isn't enough: without --fail, curl returns 0 for an HTTP error page as
    // well. The size must read exactly "268435456".
    if (got.status != 0 || got.out != std::to_string(kAnytlsBenchBytes)) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAnytlsBenchBytes));
  state.SetLabel(anytls_bench_label(static_cast<int>(state.range(0))));
}

void BM_AnytlsFreshConnections(benchmark::State& state) {
  auto& s = anytls_setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const auto port = s.port(static_cast<int>(state.range(0)));
  if (port == 0) return state.SkipWithError("trojan is not installed");
  for (auto _ : state) {
    // Fresh for each iteration, and atomic because the worker threads increment it concurrently.
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kAnytlsBenchThreads; ++i)
      threads.emplace_back([&] {
        // 50 fetches one after another per thread, so at most 8 connections are being opened at
        // any moment.
        for (int k = 0; k < kAnytlsBenchConnections / kAnytlsBenchThreads; ++k)
          if (!anytls_fetch_once(port, s.nginx->port)) ++failed;
      });
    // The workers hold references to `failed` and other locals, so they must finish before the
    // iteration's scope ends. Joining also keeps every use of `state` on the benchmark's own
    // thread.
    for (auto& th : threads) th.join();
    if (failed) state.SkipWithError("a connection failed");
  }
  // Two iterations of 400 give 800 items, which the library turns into connections per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAnytlsBenchConnections));
  state.SetLabel(anytls_bench_label(static_cast<int>(state.range(0))));
}

}  // namespace

// Wall-clock time is used because the work happens in curl, the servers and the engine threads,
// which this thread's CPU time would miss. Arg 0 is AnyTLS and 1 is Trojan, as in port().
BENCHMARK(BM_AnytlsDownload256MiB)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnytlsFreshConnections)->Arg(0)->Arg(1)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
