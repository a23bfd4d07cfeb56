// One TCP flow's download throughput through the flow interface (host
// reads chained from their callbacks, the engine relaying to a loopback
// server over DIRECT) beside a plain socket copy of the same stream (a
// thread that reads the server and writes the client).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "skarn-ffi/include/skarn_flow.h"
#include "skarn-lib/app/dispatcher/testing/loopback_sockets.h"

namespace {

using skarn::app::dispatcher::testing::connect_loopback;
using skarn::app::dispatcher::testing::listen_loopback;
using skarn::app::dispatcher::testing::StreamServer;

// 64 << 20 is 67,108,864 bytes, the count each download must reach to be accepted as complete.
constexpr std::size_t kStreamBytes = 64 << 20;

// Built on first use and then shared, so both benchmarks read from the same server.
StreamServer& server() {
  static StreamServer s(kStreamBytes);
  return s;
}

// The plain copy: per client, one thread each way between the client and
// a fresh connection to the server.
struct SocketCopy {
  std::uint16_t port = 0;
  int fd = listen_loopback(port);
  // Members are initialised in order of declaration, so port and fd must stay above the thread,
  // which uses fd at once. The loop ends when accept() fails, as it does after the destructor
  // shuts the listener down.
  std::thread thread{[this] {
    for (;;) {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) return;
      std::thread([client] {
        const int upstream = connect_loopback(server().port);
        // Copies until end of stream, an error or a partial write, then shuts down the sending
        // side of the target so that its peer sees the end of the stream.
        auto copy = [](int from, int to) {
          std::vector<char> buf(1 << 16);
          for (;;) {
            const auto n = ::read(from, buf.data(), buf.size());
            if (n <= 0) break;
            if (::write(to, buf.data(), static_cast<std::size_t>(n)) != n) break;
          }
          ::shutdown(to, SHUT_WR);
        };
        std::thread up(copy, client, upstream);
        copy(upstream, client);
        // Both directions must be finished before the descriptors are closed, or the other thread
        // could still be using them.
        up.join();
        ::close(upstream);
        ::close(client);
      }).detach();
    }
  }};
  ~SocketCopy() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    // The shutdown above wakes the blocked accept() on Linux, which lets this join return. Client
    // threads are detached and not waited for.
    thread.join();
  }
};

struct FlowEngine {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "skarn-flow-bench";
  SkarnFlowEngine* engine = nullptr;
  FlowEngine() {
    std::filesystem::create_directories(dir);
    // The single rule matches everything and sends it out over DIRECT.
    const std::string profile = "rules:\n  - MATCH,DIRECT\n";
    const std::string d = dir.string();
    skarn_flow_engine_create(reinterpret_cast<const uint8_t*>(profile.data()), profile.size(),
                             reinterpret_cast<const uint8_t*>(d.data()), d.size(), nullptr, &engine);
  }
  ~FlowEngine() { skarn_flow_engine_destroy(engine); }
};

// Reads chained from their own callbacks until end of stream.
struct Download {
  SkarnFlow* flow = nullptr;
  std::size_t received = 0;
  bool done = false;
  uint32_t failure = 0;
  std::mutex mutex;
  std::condition_variable finished;

  static void on_read(void* ctx, uint32_t status, const uint8_t*, size_t len, bool eof, uint64_t) {
    auto* d = static_cast<Download*>(ctx);
    d->received += len;
    // The status is reused for the new read: 0 means that its callback carries on, anything else
    // ends the download here. After a successful call only local values are examined, because the
    // next callback may already be running and may finish the download.
    if (status == 0 && !eof) status = skarn_flow_tcp_read(d->flow, 1 << 20, d, &on_read, 0);
    if (status != 0 || eof) d->finish(status);
  }
  static void on_write(void* ctx, uint32_t status, uint64_t) {
    if (status != 0) static_cast<Download*>(ctx)->finish(status);
  }
  void finish(uint32_t status) {
    // Notifying under the lock keeps the waiter from returning, and destroying this object on its
    // stack, while notify_all() is still running.
    std::lock_guard lock(mutex);
    failure = status;
    done = true;
    finished.notify_all();
  }
};

std::size_t download_through_flow(SkarnFlowEngine* engine) {
  uint8_t remote[15] = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 4, 127, 0, 0, 1};
  remote[3] = std::uint8_t(server().port >> 8);
  remote[4] = std::uint8_t(server().port);
  Download d;
  if (skarn_flow_tcp_create(engine, nullptr, 0, remote, sizeof remote, &d.flow) != 0) return 0;
  if (skarn_flow_activate(d.flow) != 0) return 0;
  const uint8_t ask = 'T';
  skarn_flow_tcp_write(d.flow, &ask, 1, &d, &Download::on_write, 0);
  skarn_flow_tcp_read(d.flow, 1 << 20, &d, &Download::on_read, 0);
  {
    std::unique_lock lock(d.mutex);
    // The callbacks hold a pointer to the local d, so the function waits here for the end. The
    // predicate covers a download that finishes before the wait begins.
    d.finished.wait(lock, [&] { return d.done; });
  }
  skarn_flow_destroy(d.flow);
  // A failed download counts as 0 bytes, which the benchmark reports as a short transfer.
  return d.failure == 0 ? d.received : 0;
}

// Sends the same one-byte request as the flow variant and counts until end of stream or an error.
std::size_t download_through_socket_copy(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  (void)::write(fd, "T", 1);
  std::vector<char> buf(1 << 16);
  std::size_t received = 0;
  for (;;) {
    const auto n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return received;
}

void BM_FlowTcpDownload(benchmark::State& state) {
  // Static, so that starting the engine stays outside the timed loop and happens once, even though
  // the library may call this function several times.
  static FlowEngine engine;
  if (!engine.engine) {
    state.SkipWithError("the flow engine did not start");
    return;
  }
  for (auto _ : state) {
    if (download_through_flow(engine.engine) != kStreamBytes) {
      state.SkipWithError("short transfer");
      return;
    }
  }
  // Bytes over all iterations, from which the library derives the throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

void BM_SocketCopyDownload(benchmark::State& state) {
  static SocketCopy copy;
  for (auto _ : state) {
    if (download_through_socket_copy(copy.port) != kStreamBytes) {
      state.SkipWithError("short transfer");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

// Real time is used because much of the work runs on other threads, which the calling thread's CPU
// time would miss.
BENCHMARK(BM_FlowTcpDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SocketCopyDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
