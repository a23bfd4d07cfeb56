// Throughput of kernel TCP connections through TUN -> stack -> a local
// sink, beside the kernel's own loopback throughput (iperf3) in the same
// namespace. Fixed workload: 2 GiB per run, split over the connections.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "skarn-netstack/testing/tun_harness.h"

namespace {

namespace asio = boost::asio;
using skarn::netstack::TcpListener;
using skarn::netstack::TcpStream;
using skarn::netstack::testing::StackPump;
using skarn::netstack::testing::TunNamespace;

// Both connection counts used below divide this evenly: 16 senders get 134,217,728 bytes each. A
// count that left a remainder would send less than the total, and the receive wait would run to
// its 60 s limit.
constexpr uint64_t kWorkload = 2ull << 30;

// Grows for the whole process and is never reset, so each iteration works with the difference from
// its own start value. Atomic because the sinks add on the engine thread while the benchmark
// thread polls.
std::atomic<uint64_t> g_received{0};

asio::awaitable<void> sink(TcpStream stream) {
  std::vector<uint8_t> buf(262144);
  for (;;) {
    auto n = co_await stream.read(buf);
    if (!n || *n == 0) break;
    g_received += *n;
  }
}

// An early return in the constructor leaves pump null, so error is tested before use. The pump is
// declared after ns and therefore destroyed before it, while the owner of the TUN descriptor still
// exists.
struct World {
  std::string error;
  std::unique_ptr<TunNamespace> ns;
  std::unique_ptr<StackPump> pump;
  double kernel_gbps_1 = 0;
  double kernel_gbps_16 = 0;

  World() {
    error = skarn::netstack::testing::namespaces_unavailable_reason();
    if (!error.empty()) return;
    ns = TunNamespace::create("bench", &error);
    if (!ns) return;
    pump = std::make_unique<StackPump>(ns->tun_fd(), [](asio::io_context& io, TcpListener& l) {
      // Only starts the accept loop, which goes on using io and l by reference after this callback
      // has returned.
      asio::co_spawn(
          io,
          [&io, &l]() -> asio::awaitable<void> {
            while (auto s = co_await l.accept()) asio::co_spawn(io, sink(std::move(*s)), asio::detached);
          },
          asio::detached);
    });
    kernel_gbps_1 = iperf3(1);
    kernel_gbps_16 = iperf3(16);
  }
  double iperf3(int streams) {
    // -1 makes the server exit after one client, so the next call can bind port 5201 again; the
    // pause gives the daemon time to start listening.
    ns->exec("iperf3 -s -D -1 -p 5201 >/dev/null 2>&1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto r = ns->exec("iperf3 -c 127.0.0.1 -p 5201 -t 3 -J -P " + std::to_string(streams));
    // Unparseable output or a missing field throws and yields 0, which the benchmark reports as a
    // ratio of 0 instead of dividing by it.
    try {
      auto j = nlohmann::json::parse(r.output);
      return j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
    } catch (...) {
      return 0;
    }
  }
};

World& world() {
  static World w;
  return w;
}

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One sender thread inside the namespace writing `bytes` to an arbitrary
// address that only the stack answers.
void send_bytes(const TunNamespace& ns, uint64_t bytes, int index) {
  // A socket belongs to the namespace its thread is in at creation, so the switch has to come
  // first.
  if (!ns.enter_on_this_thread()) return;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(5001 + index));
  inet_pton(AF_INET, "203.0.113.10", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return;
  }
  std::vector<char> buf(1 << 20, 'x');
  uint64_t left = bytes;
  while (left > 0) {
    ssize_t n = write(fd, buf.data(), std::min<uint64_t>(left, buf.size()));
    if (n <= 0) break;
    left -= uint64_t(n);
  }
  // Closing ends the stream, which the sink sees as a zero-length read.
  close(fd);
}

void BM_TunToStackSink(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(("needs network namespaces: " + w.error).c_str());
    return;
  }
  const int conns = int(state.range(0));
  double gbps = 0, engine_cpu = 0, process_cpu = 0, acks_per_segment = 0;
  for (auto _ : state) {
    uint64_t start_bytes = g_received.load();
    double cpu0 = w.pump->engine_cpu_seconds(), p0 = process_cpu_seconds();
    uint64_t in0 = w.pump->packets_in(), out0 = w.pump->packets_out();
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < conns; ++i) {
      senders.emplace_back(send_bytes, std::cref(*w.ns), kWorkload / uint64_t(conns), i);
    }
    for (auto& t : senders) t.join();
    // Joined senders only prove that the kernel accepted the bytes; the clock runs on until the
    // sinks have read them or 60 s have passed since t0.
    while (g_received.load() - start_bytes < kWorkload &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Taken before the settling pause, so its 50 ms do not lower the rate.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the CPU sample settle
    uint64_t moved = g_received.load() - start_bytes;
    state.SetIterationTime(secs);
    // For example, 2,147,483,648 bytes in 2 s give 8.59 Gbit/s. Each iteration overwrites these
    // figures, so the counters show the last one.
    gbps = double(moved) * 8 / secs / 1e9;
    engine_cpu = (w.pump->engine_cpu_seconds() - cpu0) / (double(moved) / 1e9);
    process_cpu = (process_cpu_seconds() - p0) / (double(moved) / 1e9);
    acks_per_segment = double(w.pump->packets_out() - out0) / double(w.pump->packets_in() - in0);
  }
  double kernel = conns == 1 ? w.kernel_gbps_1 : w.kernel_gbps_16;
  state.counters["Gbit/s"] = gbps;
  state.counters["kernel_loopback_Gbit/s"] = kernel;
  state.counters["ratio_to_loopback"] = kernel > 0 ? gbps / kernel : 0;
  state.counters["engine_cpu_s_per_GB"] = engine_cpu;
  state.counters["process_cpu_s_per_GB"] = process_cpu;
  state.counters["packets_out_per_in"] = acks_per_segment;
}

BENCHMARK(BM_TunToStackSink)->Arg(1)->Arg(16)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
