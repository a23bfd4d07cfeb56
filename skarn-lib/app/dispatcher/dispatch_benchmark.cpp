// Throughput and connections per second through the test inbound, the
// dispatcher and DIRECT on loopback, beside a plain kernel relay (socat)
// and the server reached straight.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "skarn-lib/app/dispatcher/dispatcher.h"
#include "skarn-lib/app/dispatcher/testing/loopback_sockets.h"
#include "skarn-lib/app/dispatcher/testing/test_inbound.h"
#include "skarn-lib/app/dns/resolver/system_resolver.h"
#include "skarn-lib/app/outbound/testing/fixed_outbound_manager.h"
#include "skarn-lib/app/router/rule_router.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/testing/child_process.h"
#include "skarn-lib/common/testing/free_port.h"
#include "skarn-lib/common/testing/wait_for_tcp.h"
#include "skarn-lib/config/rules/rule_line_parser.h"

namespace {

namespace asio = boost::asio;
using namespace skarn;
using skarn::testing::ChildProcess;
using skarn::app::dispatcher::testing::connect_loopback;
using skarn::app::dispatcher::testing::StreamServer;

// 64 << 20 is 67,108,864 bytes. The server is built with this size and BM_Throughput demands
// exactly this count back, so both ends must keep using the one constant.
constexpr std::size_t kStreamBytes = 64 << 20;

// Runs the proxied path in-process: the constructor wires rules, dispatcher and inbound together,
// then one background thread drives the io_context while the benchmark thread does blocking socket
// calls.
struct Engine {
  asio::io_context ioc{1};
  // Keeps ioc.run() from returning while no handler is pending. It is built from ioc, so it has to
  // stay declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::shared_ptr<app::dispatcher::testing::TestInbound> inbound;
  std::thread thread;
  explicit Engine(std::uint16_t server_port) {
    std::vector<config::ParsedRule> rules;
    rules.push_back(*config::parse_rule_line("IP-CIDR,127.0.0.0/8,DIRECT"));
    auto dispatcher = app::dispatcher::Dispatcher::create(
        app::outbound::testing::FixedOutboundManager::create(),
        app::router::RuleRouter::create(std::move(rules), {}).value(), dns::SystemResolver::create(false),
        app::dispatcher::RunMode::Rule, app::dispatcher::StatisticsManager::create_without_ticker(),
        std::nullopt);
    inbound = *app::dispatcher::testing::TestInbound::start(
        ioc.get_executor(), dispatcher, session::Type::Tunnel,
        session::SocketAddr(asio::ip::make_address("127.0.0.1"), server_port));
    // Started last, so no handler runs on ioc until inbound is assigned.
    thread = std::thread([this] { ioc.run(); });
  }
  ~Engine() {
    asio::post(ioc, [this] { inbound->stop(); });
    work.reset();
    ioc.stop();
    // The thread uses ioc, and destroying a joinable std::thread terminates the process, so the
    // join must finish before the members go.
    thread.join();
  }
};

StreamServer& server() {
  static StreamServer s(kStreamBytes);
  return s;
}
// Built on first use. Calling server() for the argument completes the server first, so at exit the
// engine is destroyed before it.
Engine& engine() {
  static Engine e(server().port);
  return e;
}
// Returns 0 both when socat is not found and when its port does not come up in time. The result is
// cached, so a failed start is not retried in this process.
std::uint16_t socat_port() {
  static std::uint16_t port = [] {
    const auto socat = skarn::testing::find_program("socat");
    if (!socat) return std::uint16_t{0};
    const auto p = skarn::testing::free_port();
    // Static so the child object outlives this lambda and the relay can serve later benchmark
    // runs.
    static ChildProcess child({*socat, fmt::format("TCP-LISTEN:{},bind=127.0.0.1,fork,reuseaddr", p),
                               fmt::format("TCP:127.0.0.1:{},nodelay", server().port)});
    return skarn::testing::wait_for_tcp(p, 3000) ? p : std::uint16_t{0};
  }();
  return port;
}

// 0 straight to the server, 1 through dispatch + DIRECT, 2 through socat.
std::uint16_t port_of(int path) {
  switch (path) {
    case 0: return server().port;
    case 1: return engine().inbound->tcp_port();
    default: return socat_port();
  }
}

// Sends the mode byte, then counts what arrives until the peer closes. A read error ends the loop
// too and still returns true, so callers must check received; false means only that the connect
// failed, with received left untouched.
bool one_exchange(std::uint16_t port, char mode, std::size_t& received) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  (void)::write(fd, &mode, 1);
  std::vector<char> buf(1 << 16);
  received = 0;
  for (;;) {
    const auto n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    received += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return true;
}

void BM_Throughput(benchmark::State& state) {
  const auto port = port_of(static_cast<int>(state.range(0)));
  // The port is resolved before the timed loop, which keeps engine start-up and the wait for socat
  // out of the measurement.
  if (port == 0) {
    state.SkipWithError("socat is not available");
    return;
  }
  for (auto _ : state) {
    std::size_t got = 0;
    if (!one_exchange(port, 'T', got) || got != kStreamBytes) {
      state.SkipWithError("short transfer");
      return;
    }
  }
  // Ten iterations, for example, report 671,088,640 bytes. Connection set-up is inside the timed
  // loop, so it counts against the rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

void BM_Connections(benchmark::State& state) {
  const auto port = port_of(static_cast<int>(state.range(0)));
  if (port == 0) {
    state.SkipWithError("socat is not available");
    return;
  }
  for (auto _ : state) {
    std::size_t got = 0;
    // The reply in this mode must be exactly one byte, so connecting and closing dominate the cost
    // rather than copying.
    if (!one_exchange(port, 'C', got) || got != 1) {
      state.SkipWithError("no answer");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Relaying happens on other threads or in another process, so rates are based on wall time; the
// benchmark thread's CPU time would miss that work.
BENCHMARK(BM_Throughput)->ArgName("path")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Connections)->ArgName("path")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  skarn::log::set_level(skarn::log::Level::Warn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
