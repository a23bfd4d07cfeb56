// Selections per second of the smart and load-balance groups over 10, 50
// and 200 members: the choice alone, members already read, over 64
// destinations from 16 sources, with URL-test records and learned site
// statistics for every member.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "skarn-lib/proxy/group/group_testing.h"
#include "skarn-lib/proxy/group/load_balance.h"
#include "skarn-lib/proxy/group/smart.h"

namespace {

namespace group = skarn::proxy::group;
namespace session = skarn::session;
using skarn::proxy::AnyOutboundHandler;

// Input computed from the indices alone, with no randomness, so strategies and repeated runs at
// one member count are measured on the same data.
struct Fixture {
  explicit Fixture(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = fmt::format("member-{}", i);
      members.push_back(std::make_shared<group::testing::FakeMember>(name, ioc));
      // Ten results per member, delays between 20 and 199 ms, and a failure wherever t + i is a
      // multiple of 7. The last result decides the alive flag: at t = 9 it fails for member-5,
      // member-12 and so on, so about one member in seven ends up dead.
      for (int t = 0; t < 10; ++t) records->tested(name, (t + i) % 7 == 0 ? std::nullopt : std::optional<int>(20 + (i * 13 + t) % 180));
    }
    for (int d = 0; d < 64; ++d) {
      session::Session s;
      s.source = session::SocketAddr(boost::asio::ip::make_address(fmt::format("10.0.0.{}", d % 16 + 1)), 40000 + d);
      // Every fourth destination is an IP address, giving 16 addresses and 48 host names.
      s.destination = d % 4 == 0 ? session::SocksAddr(session::SocketAddr(
                                       boost::asio::ip::make_address(fmt::format("203.0.113.{}", d)), 443))
                                 : *session::SocksAddr::domain(fmt::format("host{}.site{}.example.com", d, d % 16), 443);
      sessions.push_back(std::move(s));
    }
  }
  // Must precede `members`, which refer to it, so that it outlives them on destruction.
  boost::asio::io_context ioc;
  std::vector<AnyOutboundHandler> members;
  std::shared_ptr<group::testing::RecordTable> records = std::make_shared<group::testing::RecordTable>();
  std::vector<session::Session> sessions;
};

void BM_SmartSelect(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  auto clock = std::make_shared<group::ManualClock>();
  group::SmartState learned;
  for (std::size_t i = 0; i < f.members.size(); ++i) {
    // Every third session, 22 per member. The flag is false where i + d is a multiple of 5 and the
    // last value runs from 30 to 229: member-0 with d = 0 gets false and 30.
    for (std::size_t d = 0; d < f.sessions.size(); d += 3) {
      learned.record_attempt(*clock, f.members[i]->name(), f.sessions[d].destination.host(), std::nullopt,
                             (i + d) % 5 != 0, 30.0 + double((i * 7 + d) % 200));
    }
  }
  group::SmartHandler smart(group::SmartOptions{{"smart", {}, {}}, true, {}, {}}, {}, f.records, clock,
                            std::move(learned));
  std::size_t next = 0;
  for (auto _ : state) {
    // Cycles through the 64 sessions; set-up and learning happened before the loop and stay out of
    // the timing.
    auto chosen = smart.select_from(f.members, f.sessions[next++ % f.sessions.size()]);
    benchmark::DoNotOptimize(chosen);
  }
  // One selection per iteration, so the reported items per second are selections per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_LoadBalance(benchmark::State& state, group::BalanceStrategy strategy) {
  Fixture f(static_cast<int>(state.range(0)));
  group::LoadBalance lb(group::LoadBalanceOptions{{"lb", {}, {}}, true, strategy}, {}, f.records);
  std::size_t next = 0;
  for (auto _ : state) {
    auto chosen = lb.pick(f.members, f.sessions[next++ % f.sessions.size()]);
    benchmark::DoNotOptimize(chosen);
  }
  state.SetItemsProcessed(state.iterations());
}

// The arguments are member counts, read through state.range(0).
BENCHMARK(BM_SmartSelect)->Arg(10)->Arg(50)->Arg(200);
BENCHMARK_CAPTURE(BM_LoadBalance, round_robin, group::BalanceStrategy::RoundRobin)->Arg(10)->Arg(50)->Arg(200);
BENCHMARK_CAPTURE(BM_LoadBalance, consistent_hashing, group::BalanceStrategy::ConsistentHashing)->Arg(10)->Arg(50)->Arg(200);
BENCHMARK_CAPTURE(BM_LoadBalance, sticky_session, group::BalanceStrategy::StickySession)->Arg(10)->Arg(50)->Arg(200);

}  // namespace
