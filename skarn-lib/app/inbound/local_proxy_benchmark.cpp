// Our mixed port (SOCKS5 CONNECT, the engine's Dispatcher, DIRECT) against
// microsocks doing the same job, in the same run: bulk throughput over one
// and over 64 parallel streams, connection rate, and the memory an idle
// relayed connection costs. The clients are plain blocking sockets on
// threads of their own; the destinations run on a loop of their own.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "skarn-lib/app/inbound/testing/engine_dispatcher.h"
#include "skarn-lib/proxy/testing/test_peers.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/proxy/mixed/mixed_inbound.h"

namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
namespace t = skarn::proxy::testing;

// 256 MiB, since a shift by 20 multiplies by 1 MiB.
constexpr std::size_t kSingleStreamBytes = 256u << 20;
constexpr std::size_t kParallelStreams = 64;
// 8 MiB on each of 64 streams makes 512 MiB per iteration, twice the single stream's load.
constexpr std::size_t kParallelBytesEach = 8u << 20;
// Split evenly over the threads, 2000 / 16 = 125 each. The division drops a remainder, so keep
// this a multiple of kConnectThreads or the reported rate counts connections that were never made.
constexpr int kConnections = 2000;
constexpr int kConnectThreads = 16;
// Our proxy shares this process with the clients, so each connection takes about three descriptors
// here: the client's, the accepted one and the outbound one. The process limit has to allow for
// some 3000.
constexpr int kIdleConnections = 1000;

// Reads until the peer's FIN or an error. The coroutine owns the socket, so returning closes it,
// and that close is what push waits for.
asio::awaitable<void> discard(ip::tcp::socket socket) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

asio::awaitable<void> echo(ip::tcp::socket socket) {
  std::vector<char> buf(4096);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // Sends back just the n bytes that were read; async_write goes on until all of them are out or
    // an error comes.
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
}

// Each connection gets a coroutine of its own, so a slow one does not hold up the accepts. The
// shared pointer keeps the acceptor alive while the loop runs, and the first accept error ends it.
asio::awaitable<void> echo_loop(std::shared_ptr<ip::tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), echo(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> sink_loop(std::shared_ptr<ip::tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), discard(std::move(socket)), asio::detached);
  }
}

// Destinations: a discard server and an echo server, in a child process of
// their own so that their memory is not counted with ours.
struct Destinations {
  std::uint16_t sink_port = 0;
  std::uint16_t echo_port = 0;
  pid_t pid = -1;
  Destinations() {
    // Both ports are picked before the fork, so parent and child know the same numbers.
    sink_port = t::free_port();
    echo_port = t::free_port();
    pid = ::fork();
    // The child serves until it is killed, and the parent-death signal does that when the
    // benchmark ends. Were run() to return, _exit would skip the exit handlers and static
    // destructors inherited from the parent.
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      asio::io_context ioc;
      auto acceptor = std::make_shared<ip::tcp::acceptor>(ioc, ip::tcp::endpoint(ip::address_v4::loopback(), sink_port));
      asio::co_spawn(ioc, sink_loop(acceptor), asio::detached);
      auto echo = std::make_shared<ip::tcp::acceptor>(ioc, ip::tcp::endpoint(ip::address_v4::loopback(), echo_port));
      asio::co_spawn(ioc, echo_loop(echo), asio::detached);
      ioc.run();
      ::_exit(0);
    }
    // Only the parent gets here. It waits for both servers so that the first measured connection
    // is not refused.
    t::wait_for_tcp(sink_port);
    t::wait_for_tcp(echo_port);
  }
};

struct Proxies {
  // Has to stay ahead of the engine: members are built in this order, and a fork copies only the
  // calling thread, so the child should split off before the engine exists.
  Destinations destinations;
  t::EngineThread engine;
  std::uint16_t ours = 0;
  std::uint16_t microsocks = 0;
  t::ChildProcess microsocks_process;

  Proxies() {
    // Console output for each connection would otherwise count towards our side's time.
    skarn::log::set_console(false);
    ours = t::free_port();
    skarn::proxy::inbound::InboundRecord record;
    record.addr = skarn::session::SocketAddr(ip::address_v4::loopback(), ours);
    record.dispatcher = skarn::app::inbound::testing::engine_dispatcher(skarn::app::dispatcher::RunMode::Direct);
    record.authenticator = skarn::proxy::inbound::PlainAuthenticator::create({});
    engine.serve(std::make_shared<skarn::proxy::mixed::MixedInbound>(std::move(record)));
    t::wait_for_tcp(ours);
    // The peer is optional. If the program is not found or does not come up, its port stays 0 and
    // the benchmarks for it are skipped.
    if (auto program = t::find_program("microsocks")) {
      microsocks = t::free_port();
      microsocks_process = t::ChildProcess({*program, "-i", "127.0.0.1", "-p", std::to_string(microsocks)});
      if (!t::wait_for_tcp(microsocks)) microsocks = 0;
    }
  }
};

// Destroyed at exit, which stops the peer processes.
Proxies& proxies() {
  // Built on first use, which is the proxy_port call ahead of the timed loops, so the startup is
  // not measured.
  static Proxies p;
  return p;
}

using t::recv_exact;
int socks_connect(std::uint16_t proxy, std::uint16_t dest) { return t::socks5_connect(proxy, dest); }

// Sends `bytes` through a fresh connection and waits until the
// destination has taken all of it (its close after our FIN).
bool push(std::uint16_t proxy, std::uint16_t dest, std::size_t bytes) {
  const int fd = socks_connect(proxy, dest);
  if (fd < 0) return false;
  std::vector<char> chunk(256 * 1024, 'x');
  std::size_t sent = 0;
  while (sent < bytes) {
    // send may take less than it is offered, so the remainder is worked out anew each round and
    // the last chunk never overshoots. MSG_NOSIGNAL turns a closed peer into an error return; a
    // SIGPIPE would end the process.
    const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char c;
  // The destination never sends anything, so this blocks until it closes. Without the wait the
  // clock would stop while data still sat in socket buffers.
  while (::recv(fd, &c, 1, 0) > 0) {
  }
  ::close(fd);
  return sent == bytes;
}

// Maps the benchmark argument to a port: 0 is our proxy, anything else the peer. A result of 0
// means that there is nothing to measure.
std::uint16_t proxy_port(int which) {
  return which == 0 ? proxies().ours : proxies().microsocks;
}

void BM_SingleStream(benchmark::State& state) {
  const auto port = proxy_port(static_cast<int>(state.range(0)));
  if (port == 0) return state.SkipWithError("microsocks is not installed");
  for (auto _ : state) {
    if (!push(port, proxies().destinations.sink_port, kSingleStreamBytes)) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSingleStreamBytes));
  state.SetLabel(state.range(0) == 0 ? "skarn mixed -> DIRECT" : "microsocks");
}

void BM_ParallelStreams(benchmark::State& state) {
  const auto port = proxy_port(static_cast<int>(state.range(0)));
  if (port == 0) return state.SkipWithError("microsocks is not installed");
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    // Starting the threads and the SOCKS handshakes fall within the timed region, so the
    // throughput figure includes both.
    for (std::size_t i = 0; i < kParallelStreams; ++i)
      threads.emplace_back([&] {
        if (!push(port, proxies().destinations.sink_port, kParallelBytesEach)) ++failed;
      });
    for (auto& th : threads) th.join();
    if (failed) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kParallelStreams * kParallelBytesEach));
  state.SetLabel(state.range(0) == 0 ? "skarn mixed -> DIRECT" : "microsocks");
}

void BM_ConnectionRate(benchmark::State& state) {
  const auto port = proxy_port(static_cast<int>(state.range(0)));
  if (port == 0) return state.SkipWithError("microsocks is not installed");
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnectThreads; ++i)
      threads.emplace_back([&] {
        for (int k = 0; k < kConnections / kConnectThreads; ++k) {
          const int fd = socks_connect(port, proxies().destinations.echo_port);
          char c = 'x';
          // A connection counts only after one byte has come back from the echo server, which
          // shows that the proxy really reached the destination. The descriptor is tested first,
          // so a failed connect is never written to.
          if (fd < 0 || ::send(fd, &c, 1, 0) != 1 || !recv_exact(fd, &c, 1)) ++failed;
          if (fd >= 0) ::close(fd);
        }
      });
    for (auto& th : threads) th.join();
    if (failed) state.SkipWithError("connections failed");
  }
  // kIsRate divides the total by the elapsed time: 2000 connections in half a second read as 4000
  // per second.
  state.counters["connections_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kConnections), benchmark::Counter::kIsRate);
  state.SetLabel(state.range(0) == 0 ? "skarn mixed -> DIRECT" : "microsocks");
}

// Takes the number after "VmRSS:" from the process's status file, in KiB; pid 0 stands for this
// process. Gives 0 when the file cannot be read or has no such entry.
long rss_kib(pid_t pid) {
  std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

pid_t microsocks_pid() {
  // The only child named microsocks that this process started.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process directories have purely numeric names, so everything else under /proc is passed
    // over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, st, ppid;
    // The line begins with the pid, the command in parentheses, the state and the parent's pid. A
    // command with a space in it would shift the later fields, but it cannot equal the name looked
    // for either.
    stat >> pid >> comm >> st >> ppid;
    if (comm == "(microsocks)" && ppid == std::to_string(::getpid())) return std::stoi(pid);
  }
  return 0;
}

void BM_IdleConnectionMemory(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const auto port = proxy_port(which);
  if (port == 0) return state.SkipWithError("microsocks is not installed");
  const pid_t pid = which == 0 ? 0 : microsocks_pid();
  double per_connection = 0;
  for (auto _ : state) {
    std::vector<int> fds;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The baseline is taken after a short pause, so that only growth caused by the connections
    // below is counted.
    const long before = rss_kib(pid);
    for (int i = 0; i < kIdleConnections; ++i) {
      const int fd = socks_connect(port, proxies().destinations.echo_port);
      char c = 'x';
      // One byte each way, so the relay is fully set up.
      if (fd >= 0 && ::send(fd, &c, 1, 0) == 1 && recv_exact(fd, &c, 1)) fds.push_back(fd);
      else if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = rss_kib(pid);
    // Divides by the connections that really opened: 8000 KiB more over 1000 of them is 8192 bytes
    // each. Resident size leaves out the kernel's socket buffers.
    per_connection = fds.empty() ? 0 : static_cast<double>(after - before) * 1024.0 / static_cast<double>(fds.size());
    for (int fd : fds) ::close(fd);
    // Gives the relays time to close before another measurement takes its baseline.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  state.counters["bytes_per_idle_connection"] = per_connection;
  state.SetLabel(which == 0 ? "skarn mixed -> DIRECT (whole process)" : "microsocks");
}

// Real time is used because the proxies and destinations work on other threads and in other
// processes, which the calling thread's CPU time would miss.
BENCHMARK(BM_SingleStream)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParallelStreams)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectionRate)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// A single iteration, as a second one could reuse memory freed by the first and show less growth.
BENCHMARK(BM_IdleConnectionMemory)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
