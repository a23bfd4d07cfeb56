// Throughput of the tracked relay path: bytes copied from one loopback TCP
// connection to another, once through a registered TrackedStream pair (the
// way the dispatcher relays) and once as a plain socket-to-socket copy, in
// the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <vector>

#include "skarn-lib/app/dispatcher/statistics_manager.h"
#include "skarn-lib/app/dispatcher/tracked.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/loopback_pair.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace {

namespace asio = boost::asio;
using boost::asio::ip::tcp;
using skarn::app::dispatcher::StatisticsManager;
using skarn::app::dispatcher::TrackedStream;

constexpr std::size_t kBytesPerRun = 64u << 20;
constexpr std::size_t kRelayBuffer = 64u << 10;  // the dispatcher's default

asio::awaitable<void> produce(tcp::socket& out, std::size_t total) {
  std::vector<char> chunk(kRelayBuffer, 'x');
  std::size_t sent = 0;
  while (sent < total) {
    std::size_t n = std::min(chunk.size(), total - sent);
    co_await asio::async_write(out, asio::buffer(chunk.data(), n), asio::use_awaitable);
    sent += n;
  }
  out.shutdown(tcp::socket::shutdown_send);
}

asio::awaitable<std::size_t> consume(tcp::socket& in) {
  std::vector<char> buf(kRelayBuffer);
  std::size_t got = 0;
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got += n;
    if (ec) break;
  }
  co_return got;
}

asio::awaitable<void> plain_copy(tcp::socket& from, tcp::socket& to) {
  std::vector<char> buf(kRelayBuffer);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n) co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::use_awaitable);
    if (ec) break;
  }
  to.shutdown(tcp::socket::shutdown_send);
}

asio::awaitable<void> tracked_copy(TrackedStream& from, TrackedStream& to) {
  std::vector<char> buf(kRelayBuffer);
  for (;;) {
    auto r = co_await from.read_some(asio::buffer(buf));
    if (r.n) co_await skarn::proxy::write_all(to, asio::buffer(buf.data(), r.n));
    if (r.ec) break;
  }
  co_await to.shutdown();
}

skarn::session::Session bench_session() {
  skarn::session::Session s;
  s.destination = *skarn::session::SocksAddr::domain("bench.example", 443);
  return s;
}

// One run: producer -> [a_far, a_near] -> relay -> [b_near, b_far] -> consumer.
// Returns bytes per second.
double run_once(bool tracked) {
  asio::io_context ioc;
  auto [a_far, a_near] = skarn::proxy::loopback_tcp_pair(ioc);
  auto [b_near, b_far] = skarn::proxy::loopback_tcp_pair(ioc);
  auto manager = StatisticsManager::create_without_ticker();
  std::unique_ptr<TrackedStream> inbound, outbound;
  if (tracked) {
    inbound = std::make_unique<TrackedStream>(std::make_unique<skarn::proxy::SocketStream>(std::move(a_near)));
    outbound = std::make_unique<TrackedStream>(std::make_unique<skarn::proxy::SocketStream>(std::move(b_near)));
    outbound->append_to_chain("DIRECT");
    skarn::runtime::sync_wait(ioc, outbound->register_tracking(bench_session(), manager));
  }
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(ioc, produce(a_far, kBytesPerRun), asio::detached);
  if (tracked) {
    asio::co_spawn(ioc, tracked_copy(*inbound, *outbound), asio::detached);
  } else {
    asio::co_spawn(ioc, plain_copy(a_near, b_near), asio::detached);
  }
  std::size_t got = skarn::runtime::sync_wait(ioc, consume(b_far));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (got != kBytesPerRun) return 0;
  if (tracked && manager->upload_total() != kBytesPerRun) return 0;
  return static_cast<double>(got) / secs;
}

void BM_PlainSocketCopy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_once(false));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerRun));
}

void BM_TrackedStreamRelay(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_once(true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytesPerRun));
}

// Both paths alternately in one benchmark, so machine noise hits both; the
// counters give each throughput and tracked / plain.
void BM_TrackedVsPlainRatio(benchmark::State& state) {
  double plain = 0, tracked = 0;
  int runs = 0;
  for (auto _ : state) {
    plain += run_once(false);
    tracked += run_once(true);
    ++runs;
  }
  state.counters["plain_MBps"] = plain / runs / 1e6;
  state.counters["tracked_MBps"] = tracked / runs / 1e6;
  state.counters["ratio"] = plain > 0 ? tracked / plain : 0;
}

BENCHMARK(BM_PlainSocketCopy)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_TrackedStreamRelay)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_TrackedVsPlainRatio)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
