// The own TLS 1.3 client beside OpenSSL's, against the same openssl
// s_server (TLS 1.3, P-256 certificate, AES-128-GCM) in the same run:
// fresh handshakes per second, and a 64 MiB download (s_server -WWW, and
// nginx, which serves faster than s_server). OpenSSL's client is measured
// twice: as the engine's OpenSSL TLS layer in the same event loop, and as
// the openssl s_client program.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <string>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/client_config.h"
#include "skarn-lib/common/tls/material.h"
#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/common/tls/verifier.h"
#include "skarn-lib/proxy/testing/plain_dial_connector.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/proxy/transport/tls.h"
#include "skarn-lib/proxy/transport/tls13/tls13_stream.h"

namespace {

namespace t = skarn::proxy::testing;
namespace tls13 = skarn::proxy::transport::tls13;
using skarn::proxy::ProxyStreamPtr;

// 64 << 20 is 67,108,864 bytes. It is both the size of big.bin and the least a download must
// deliver to count as complete.
constexpr std::size_t kBulkBytes = 64u << 20;

struct Peers {
  t::TempDir dir;
  std::uint16_t s_server_port = 0;
  std::uint16_t nginx_port = 0;
  t::ChildProcess s_server;
  std::unique_ptr<t::Nginx> nginx;
  std::shared_ptr<const skarn::tls::DefaultTlsVerifier> skip;
  std::shared_ptr<const skarn::tls::TlsClientConfig> openssl_config;

  // The static initializer runs the setup lambda on the first call, and later calls return the
  // same object. It is never deleted, so its members' destructors do not run at exit. Every
  // benchmark calls this before its timed loop, which keeps server start-up and file creation out
  // of the measurements.
  static Peers& get() {
    static Peers* peers = [] {
      auto* p = new Peers;
      const auto cert = skarn::tls::testing::make_cert("bench.skarn.test", nullptr, -60, 36000, false);
      p->dir.write("cert.pem", cert.cert_pem);
      p->dir.write("key.pem", cert.key_pem);
      std::string body(kBulkBytes, '\0');
      // The cast keeps the low byte. Since 4096 * 131 is a multiple of 256, each 4096-byte block
      // repeats the previous one shifted by one: byte 0 is 0 and byte 4096 is 1.
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = char(i * 131 + (i >> 12));
      p->dir.write("big.bin", body);
      p->s_server_port = t::free_port();
      const std::string d = p->dir.path().string();
      // The cd matters twice: the certificate paths are relative, and -WWW serves files relative
      // to the working directory. With exec, openssl replaces the shell, so the child process is
      // the server itself.
      p->s_server = t::ChildProcess({"/bin/sh", "-c",
                                     "cd " + d + " && exec openssl s_server -tls1_3 -WWW -quiet -ciphersuites "
                                     "TLS_AES_128_GCM_SHA256 -accept 127.0.0.1:" + std::to_string(p->s_server_port) +
                                     " -cert cert.pem -key key.pem"});
      t::wait_for_tcp(p->s_server_port);
      p->nginx_port = t::free_port();
      auto nginx = t::Nginx::start(" server { listen 127.0.0.1:" + std::to_string(p->nginx_port) +
                                 " ssl; ssl_protocols TLSv1.3; ssl_certificate " + d + "/cert.pem; ssl_certificate_key " +
                                 d + "/key.pem; root " + d + "; }\n");
      // The pointer stays null when nginx does not start or its port does not open, and bulk()
      // tests for that before it dials.
      if (nginx && t::wait_for_tcp(p->nginx_port)) p->nginx = std::make_unique<t::Nginx>(std::move(*nginx));
      auto material = skarn::tls::load_tls_material("bench", true, std::nullopt, std::nullopt, std::nullopt);
      auto verifier = skarn::tls::load_ca_roots(material);
      // Both clients are configured from this one verifier, so they are compared under the same
      // verification settings.
      p->skip = verifier;
      p->openssl_config = *skarn::tls::load_client_certificate(verifier, std::nullopt, std::nullopt);
      return p;
    }();
    return *peers;
  }
};

ProxyStreamPtr dial(boost::asio::io_context& ioc, std::uint16_t port) {
  return std::move(skarn::runtime::sync_wait(
                       ioc, t::PlainDialConnector::shared()->connect_stream(nullptr, "127.0.0.1", port, std::nullopt)))
      .value();
}

// The dial finishes on the same io_context before the TLS handshake begins, because it is
// evaluated as an argument. A failed handshake becomes a null stream, which the callers test for.
ProxyStreamPtr own_client(boost::asio::io_context& ioc, std::uint16_t port) {
  auto& p = Peers::get();
  auto s = skarn::runtime::sync_wait(
      ioc, tls13::Tls13Stream::connect({.server_name = "bench.skarn.test", .alpn = {"http/1.1"}, .verifier = p.skip},
                                       dial(ioc, port)));
  if (!s.ok()) return nullptr;
  return std::move(s).value();
}

// Server name and ALPN match own_client, so both clients ask the server for the same thing.
ProxyStreamPtr openssl_client(boost::asio::io_context& ioc, std::uint16_t port) {
  auto& p = Peers::get();
  skarn::proxy::transport::TlsOptions o;
  o.server_name = "bench.skarn.test";
  o.alpn = {"http/1.1"};
  o.client_config = p.openssl_config;
  auto s = skarn::runtime::sync_wait(ioc, skarn::proxy::transport::tls_proxy_stream(o, dial(ioc, port)));
  if (!s.ok()) return nullptr;
  return std::move(s).value();
}

using Connect = ProxyStreamPtr (*)(boost::asio::io_context&, std::uint16_t);

// One iteration covers the TCP dial, the TLS handshake and the destruction of the stream at the
// end of the loop body.
void handshakes(benchmark::State& state, Connect connect) {
  auto& p = Peers::get();
  boost::asio::io_context ioc;
  for (auto _ : state) {
    auto s = connect(ioc, p.s_server_port);
    if (!s) {
      state.SkipWithError("handshake failed");
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
  }
  // kIsRate divides the count by the elapsed time: 300 iterations in 0.6 s would show as 500.
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// GET /big.bin, read to the end.
void bulk(benchmark::State& state, Connect connect, bool nginx) {
  auto& p = Peers::get();
  if (nginx && !p.nginx) {
    state.SkipWithError("nginx is not installed");
    return;
  }
  const std::uint16_t port = nginx ? p.nginx_port : p.s_server_port;
  boost::asio::io_context ioc;
  // Allocated once, outside the timed loop, and reused for every read.
  std::vector<char> buf(256 * 1024);
  std::size_t total = 0;
  for (auto _ : state) {
    auto s = connect(ioc, port);
    if (!s) {
      state.SkipWithError("handshake failed");
      break;
    }
    // HTTP/1.0 without keep-alive lets the server close after the response, so the read loop can
    // take the end of the stream as the end of the file.
    const std::string request = "GET /big.bin HTTP/1.0\r\nHost: bench.skarn.test\r\n\r\n";
    skarn::runtime::sync_wait(ioc, skarn::proxy::write_all(*s, boost::asio::buffer(request)));
    std::size_t got = 0;
    while (true) {
      auto r = skarn::runtime::sync_wait(ioc, s->read_some(boost::asio::buffer(buf)));
      // The count is added before the status is checked, so bytes that arrive together with an
      // error are kept.
      got += r.n;
      // A normal end of stream and a real error both leave here; the size check below tells a full
      // download from a broken one.
      if (!r.ok()) break;
    }
    if (got < kBulkBytes) {
      state.SkipWithError("short download");
      break;
    }
    total += got;
  }
  // The total includes the response headers, so four iterations report slightly more than 256 MiB.
  state.SetBytesProcessed(std::int64_t(total));
}

// openssl s_client fetching the same file, output to /dev/null.
void bulk_s_client(benchmark::State& state, bool nginx) {
  auto& p = Peers::get();
  const std::uint16_t port = nginx ? p.nginx_port : p.s_server_port;
  // The doubled backslashes leave \r\n for the shell's printf to expand. Its input ends at once,
  // and -ign_eof keeps s_client reading after that. The response goes to wc -c, whose number is
  // parsed below. Process start-up is part of each timed iteration.
  const std::string command = "printf 'GET /big.bin HTTP/1.0\\r\\nHost: bench.skarn.test\\r\\n\\r\\n' | openssl s_client "
                              "-quiet -ign_eof -connect 127.0.0.1:" + std::to_string(port) +
                              " -servername bench.skarn.test 2>/dev/null | wc -c";
  std::size_t total = 0;
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    unsigned long long got = 0;
    // A pipe that did not open or output that is not a number counts as zero bytes and so ends as
    // a short download.
    if (!pipe || std::fscanf(pipe, "%llu", &got) != 1) got = 0;
    if (pipe) pclose(pipe);
    if (got < kBulkBytes) {
      state.SkipWithError("short download");
      break;
    }
    total += got;
  }
  state.SetBytesProcessed(std::int64_t(total));
}

// openssl s_time: new TLS 1.3 connections per second for `seconds`.
void handshakes_s_time(benchmark::State& state) {
  auto& p = Peers::get();
  // s_time measures for three seconds itself and prints its own rate, which grep cuts out. That
  // rate is per second of the client's user CPU time, so it is not directly comparable with the
  // wall-clock handshakes/s above.
  const std::string command = "openssl s_time -new -time 3 -connect 127.0.0.1:" + std::to_string(p.s_server_port) +
                              " 2>/dev/null | grep -o '[0-9.]* connections/user sec' | head -1";
  double rate = 0;
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe || std::fscanf(pipe, "%lf", &rate) != 1) rate = 0;
    if (pipe) pclose(pipe);
  }
  // Stored as a plain value, without kIsRate, because it is a rate already.
  state.counters["connections/user s"] = rate;
}

// Fixed iteration counts give the compared clients equal work. Real time is used because the
// servers, and the openssl commands, run in other processes whose CPU time is not counted here.
BENCHMARK_CAPTURE(handshakes, own, own_client)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(handshakes, openssl, openssl_client)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);
// One iteration is enough, since the command already runs for three seconds.
BENCHMARK(handshakes_s_time)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bulk, own_s_server, own_client, false)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bulk, openssl_s_server, openssl_client, false)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bulk_s_client, s_server, false)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
// Eight iterations move 512 MiB through each client, twice the amount of the s_server runs.
BENCHMARK_CAPTURE(bulk, own_nginx, own_client, true)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bulk, openssl_nginx, openssl_client, true)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bulk_s_client, nginx, true)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
