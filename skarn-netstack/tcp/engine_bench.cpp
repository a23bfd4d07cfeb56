// The protocol engine alone: two interfaces back to back in memory, one
// connection moving a fixed 64 MiB, so the cost is the engine's own
// (parsing, checksums, copies, timers) without any system call.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "skarn-netstack/tcp/interface.h"
#include "skarn-netstack/tcp/test_wire.h"

namespace {

using namespace skarn::netstack::tcp;
using skarn::netstack::packet::IpAddr;

void BM_EngineBackToBack(benchmark::State& state) {
  const double loss = double(state.range(0)) / 1000.0;
  constexpr size_t kBytes = 64 << 20;
  for (auto _ : state) {
    Interface a{InterfaceConfig{{}, true, 1}}, b{InterfaceConfig{{}, true, 2}};
    SocketSet sa, sb;
    testing::QueueDevice da, db;
    testing::Wire ab, ba;
    ab.loss = ba.loss = loss;
    TcpSettings s;
    s.keep_alive = 28 * kSeconds;
    s.timeout = 60 * kSeconds;
    SocketAddr ca, cb;
    IpAddr::parse("10.0.0.2", ca.ip);
    ca.port = 40000;
    IpAddr::parse("10.0.0.9", cb.ip);
    cb.port = 80;
    auto server = std::make_unique<TcpSocket>(s);
    (void)server->listen(cb);
    auto hb = sb.add(std::move(server));
    auto client = std::make_unique<TcpSocket>(s);
    (void)client->connect(cb, ca, 1);
    auto ha = sa.add(std::move(client));
    std::vector<uint8_t> data(1 << 20, 7), buf(1 << 18);
    size_t sent = 0, got = 0;
    Micros now = kSeconds;
    while (got < kBytes) {
      TcpSocket& A = *sa.get(ha);
      if (A.may_send() && sent < kBytes) {
        sent += A.send_slice({data.data(), std::min(data.size(), kBytes - sent)});
      }
      size_t n;
      while ((n = sb.get(hb)->recv_slice(buf)) > 0) got += n;
      a.poll(now, da, sa);
      ab.carry(da, db);
      b.poll(now, db, sb);
      ba.carry(db, da);
      now += 100;
      if (da.inbox.empty() && db.inbox.empty()) {
        auto d = a.poll_delay(now, sa);
        if (d) now += std::min<Micros>(*d, 10 * kMillis);
      }
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

// Loss in per mille on both directions.
BENCHMARK(BM_EngineBackToBack)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
