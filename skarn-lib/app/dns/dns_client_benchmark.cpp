// Upstream queries through our clients against the same servers asked
// directly, in one run: the latency a DnsClient adds to a plain UDP query
// to dnsmasq, and how many queries one kept TCP or TLS connection carries
// per second, one at a time and 32 at once, next to a fresh connection per
// query.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdlib>

#include "skarn-lib/app/dns/dns_client.h"
#include "skarn-lib/app/dns/testing/dns_peers.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/direct/direct_handler.h"

namespace {

namespace asio = boost::asio;
namespace t = skarn::proxy::testing;
using namespace skarn::dns;
using skarn::runtime::sync_wait;

// The servers the benchmarks share, started together on first use. Either may be absent, so each
// benchmark tests for the one it needs and skips without it.
struct Peers {
  Peers() : dnsmasq(t::Dnsmasq::start()), unbound(testing::Unbound::start()) {
    // OpenSSL's variable for the default CA file. It is set before a client exists, since each
    // benchmark calls get() first and the clients here bring no TLS config of their own.
    if (unbound) setenv("SSL_CERT_FILE", unbound->ca_file.c_str(), 1);
    if (dnsmasq) t::wait_for_tcp(dnsmasq->port);
  }
  std::optional<t::Dnsmasq> dnsmasq;
  std::optional<testing::Unbound> unbound;
  static Peers& get() {
    // Initialised once and never deleted, so the servers' destructors do not run at exit.
    static Peers* peers = [] {
      skarn::log::set_console(false);
      return new Peers;
    }();
    return *peers;
  }
};

// One loop for the whole run: it outlives every client and connection.
asio::io_context& loop() {
  static auto* ioc = new asio::io_context;
  return *ioc;
}

wire::Message query(const char* name) { return wire::Message::query(wire::Name::from_text(name).value(), wire::RecordType::A); }

// The name matters only to the TLS transports. As host equals the server's address, a DoH client
// also meets the address test in DnsClient's constructor that selects the name-tolerant config; a
// DoT client does not.
std::shared_ptr<DnsClient> client(NetKind net, uint16_t port, std::string name = "127.0.0.1") {
  DnsClientOptions o;
  o.net = net;
  o.server = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  o.host = o.server.address();
  o.server_name = std::move(name);
  o.proxy = skarn::proxy::direct::DirectHandler::create();
  return DnsClient::create(o);
}

// The baseline: a plain blocking UDP query to dnsmasq.
void BM_DirectUdpToDnsmasq(benchmark::State& state) {
  auto& peers = Peers::get();
  if (!peers.dnsmasq) return state.SkipWithError("dnsmasq missing");
  // The loop only lends the socket its executor; the calls below block and never run it.
  asio::ip::udp::socket socket(loop(), asio::ip::udp::v4());
  asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), peers.dnsmasq->port);
  auto q = query("bench.skarn.test");
  q.header.id = 1;
  // Encoded once outside the timed loop, so the baseline measures send, receive and decode, while
  // the clients also pay for building each query.
  auto bytes = wire::encode_message(q).value();
  std::array<uint8_t, 1500> buffer;
  for (auto _ : state) {
    socket.send_to(asio::buffer(bytes), server);
    asio::ip::udp::endpoint from;
    auto n = socket.receive_from(asio::buffer(buffer), from);
    benchmark::DoNotOptimize(wire::decode_message(std::span(buffer.data(), n)));
  }
}

// One query at a time. Without fresh_connection the first iteration still connects, because a
// DnsClient connects lazily, and that cost is averaged over the run.
void sequential(benchmark::State& state, std::shared_ptr<DnsClient> c, bool fresh_connection) {
  auto& ioc = loop();
  for (auto _ : state) {
    // Dropping the transport makes the next exchange find none alive and rebuild; both the
    // teardown and the connect are inside the timed region.
    if (fresh_connection) sync_wait(ioc, c->reset());
    auto answer = sync_wait(ioc, c->exchange(query("bench.skarn.test")));
    if (!answer.ok()) {
      state.SkipWithError(answer.error().display().c_str());
      // SkipWithError does not leave the loop by itself.
      break;
    }
  }
  sync_wait(ioc, c->reset());
  state.SetItemsProcessed(state.iterations());
}

// 32 queries in flight on the one connection per iteration.
void pipelined(benchmark::State& state, std::shared_ptr<DnsClient> c) {
  auto& ioc = loop();
  constexpr int kBatch = 32;
  // Connected first: the batches measure the kept connection.
  if (auto warm = sync_wait(ioc, c->exchange(query("warm.skarn.test"))); !warm.ok())
    return state.SkipWithError(warm.error().display().c_str());
  for (auto _ : state) {
    int done = 0, failed = 0;
    // The coroutines hold references to done, failed and c, so this iteration must not end while
    // one of them is still running. Spawning only queues them; they start once the loop runs
    // below.
    for (int i = 0; i < kBatch; ++i)
      asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
        auto a = co_await c->exchange(query("bench.skarn.test"));
        ++(a.ok() ? done : failed);
      }, asio::detached);
    // A loop that ran out of work stays stopped, and run_one would then return 0 at once.
    ioc.restart();
    // Stops as soon as all 32 have reported, or when no work is left. Plain run() could go on
    // waiting for whatever the kept connection still has pending.
    while (done + failed < kBatch && ioc.run_one() != 0) {
    }
    if (failed) {
      state.SkipWithError("a pipelined query failed");
      break;
    }
  }
  sync_wait(ioc, c->reset());
  // Each iteration counts as 32 queries, so 100 iterations report 3200 items and the rate compares
  // directly with that of sequential.
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_ClientUdpToDnsmasq(benchmark::State& state) {
  auto& peers = Peers::get();
  if (!peers.dnsmasq) return state.SkipWithError("dnsmasq missing");
  // Always the kept transport: this benchmark is registered without an argument, so there is no
  // range(0) to read.
  sequential(state, client(NetKind::Udp, peers.dnsmasq->port), false);
}

void BM_ClientTcpToDnsmasq(benchmark::State& state) {
  auto& peers = Peers::get();
  if (!peers.dnsmasq) return state.SkipWithError("dnsmasq missing");
  sequential(state, client(NetKind::Tcp, peers.dnsmasq->port), state.range(0) == 1);
}

void BM_ClientTcpToDnsmasqPipelined(benchmark::State& state) {
  auto& peers = Peers::get();
  if (!peers.dnsmasq) return state.SkipWithError("dnsmasq missing");
  pipelined(state, client(NetKind::Tcp, peers.dnsmasq->port));
}

void BM_ClientDotToUnbound(benchmark::State& state) {
  auto& peers = Peers::get();
  if (!peers.unbound) return state.SkipWithError("unbound missing");
  // The name passed here becomes server_name, which the certificate must carry, in place of the
  // default address text.
  sequential(state, client(NetKind::DoT, peers.unbound->dot_port, "dns.skarn.test"), state.range(0) == 1);
}

void BM_ClientDotToUnboundPipelined(benchmark::State& state) {
  auto& peers = Peers::get();
  if (!peers.unbound) return state.SkipWithError("unbound missing");
  pipelined(state, client(NetKind::DoT, peers.unbound->dot_port, "dns.skarn.test"));
}

void BM_ClientDohToUnbound(benchmark::State& state) {
  auto& peers = Peers::get();
  if (!peers.unbound) return state.SkipWithError("unbound missing");
  sequential(state, client(NetKind::DoH, peers.unbound->doh_port, "dns.skarn.test"), state.range(0) == 1);
}

void BM_ClientDohToUnboundPipelined(benchmark::State& state) {
  auto& peers = Peers::get();
  if (!peers.unbound) return state.SkipWithError("unbound missing");
  pipelined(state, client(NetKind::DoH, peers.unbound->doh_port, "dns.skarn.test"));
}

}  // namespace

// Real time, because a query is mostly spent waiting on the socket, which the CPU time of this
// thread would leave out.
BENCHMARK(BM_DirectUdpToDnsmasq)->UseRealTime();
BENCHMARK(BM_ClientUdpToDnsmasq)->UseRealTime();
// Argument: 0 keeps the connection, 1 opens a fresh one for every query.
BENCHMARK(BM_ClientTcpToDnsmasq)->Arg(0)->Arg(1)->UseRealTime();
// No argument, since pipelined connects once before timing and keeps that connection for its
// batches.
BENCHMARK(BM_ClientTcpToDnsmasqPipelined)->UseRealTime();
BENCHMARK(BM_ClientDotToUnbound)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_ClientDotToUnboundPipelined)->UseRealTime();
BENCHMARK(BM_ClientDohToUnbound)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_ClientDohToUnboundPipelined)->UseRealTime();
