// The resolver's local paths with a fixed workload: answer-cache hits
// through the whole query path, new names taking fake addresses (memory and
// encrypted store), and the latency of lookups while the encrypted store
// writes a file of 60k mappings, next to the time one such write takes
// (how long every lookup would wait if the write held the pool's lock).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>

#include "skarn-lib/app/dns/fakeip/encrypted_store.h"
#include "skarn-lib/app/dns/fakeip/fake_dns.h"
#include "skarn-lib/app/dns/fakeip/mem_store.h"
#include "skarn-lib/app/dns/resolver/enhanced_resolver.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace skarn::dns;
using Clock = std::chrono::steady_clock;

// A /16 spans 65,536 addresses, so the 60,000 mappings the benchmarks below work with fit in the
// range without any address having to serve two names.
const skarn::config::IpNet kRange{ip::make_address("198.18.0.1"), 16};

// Stands in for a nameserver: it builds its answer in memory and finishes without waiting on a
// socket, so no network time enters the figures. It reads questions[0] unchecked, so a query
// passed to it must carry at least one question.
class OneAnswer final : public UpstreamClient {
 public:
  std::string debug_string() const override { return "one"; }
  std::string id() const override { return "one"; }
  asio::awaitable<skarn::Result<wire::Message>> exchange(wire::Message query) override {
    auto answer = wire::Message::response_to(query);
    answer.answers.push_back(wire::Record::a(query.questions[0].name, 300, ip::make_address_v4("192.0.2.1")));
    co_return answer;
  }
  asio::awaitable<void> reset() override { co_return; }
};

void BM_CacheHitThroughExchange(benchmark::State& state) {
  EnhancedResolver::Parts parts;
  parts.upstreams.main = {std::make_shared<OneAnswer>()};
  parts.answer_cache = std::make_shared<AnswerCache>();
  auto resolver = EnhancedResolver::create(std::move(parts));
  asio::io_context ioc;
  // The same query is sent once before timing starts. That exchange goes to the upstream and
  // leaves its answer for the timed ones to find.
  const auto query = wire::Message::query(wire::Name::from_text("www.example.test").value(), wire::RecordType::A);
  (void)skarn::runtime::sync_wait(ioc, resolver->exchange(query));
  // Each timed iteration runs 1000 exchanges inside one sync_wait, which spreads the cost of
  // entering and leaving the io_context over all of them. The reported time is therefore per 1000
  // exchanges, while the item count below is scaled back to single ones.
  constexpr int kBatch = 1000;
  auto batch = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kBatch; ++i) {
      auto answered = co_await resolver->exchange(query);
      benchmark::DoNotOptimize(answered);
    }
  };
  for (auto _ : state) skarn::runtime::sync_wait(ioc, batch());
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CacheHitThroughExchange)->Unit(benchmark::kMillisecond);

void BM_FakeIpNewNameMemory(benchmark::State& state) {
  auto fake = std::move(fakeip::FakeDns::create(std::make_unique<fakeip::MemStore>(), nullptr, kRange)).value();
  // The names are built before the loop so that string formatting stays out of the timing.
  std::vector<std::string> names;
  for (int i = 0; i < 60000; ++i) names.push_back("n" + std::to_string(i) + ".example.test");
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fake->lookup(names[next]));
    // Keeps the index inside the vector: after 59,999 it becomes 60,000 % 60,000 = 0.
    next = (next + 1) % names.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FakeIpNewNameMemory);

void BM_FakeIpNewNameEncrypted(benchmark::State& state) {
  // Declared first so that it is destroyed last: the store inside the pool works on a file in this
  // directory.
  skarn::proxy::testing::TempDir dir;
  fakeip::CacheKey key{};
  key.fill(7);
  auto fake = std::move(fakeip::FakeDns::create(
                            fakeip::EncryptedStore::load(dir.path() / "fake-ip-cache.v1", key, kRange), nullptr, kRange))
                  .value();
  std::size_t next = 0;
  for (auto _ : state) {
    // Unlike the in-memory benchmark, the name is formatted inside the timed loop, so its cost is
    // part of the result.
    benchmark::DoNotOptimize(fake->lookup("n" + std::to_string(next++) + ".example.test"));
    if (next == 60000) next = 0;
  }
  state.SetItemsProcessed(state.iterations());
  // Placed after the loop so that finishing the outstanding write is not counted in the time per
  // lookup.
  fake->flush();
}
BENCHMARK(BM_FakeIpNewNameEncrypted);

// 60k mappings held; one change starts a write; lookups (new names) are
// timed one by one until that write has finished.
void BM_LookupLatencyDuringPersist60k(benchmark::State& state) {
  skarn::proxy::testing::TempDir dir;
  fakeip::CacheKey key{};
  key.fill(9);
  const auto path = dir.path() / "fake-ip-cache.v1";
  auto store = fakeip::EncryptedStore::load(path, key, kRange);
  // Taken before the store is moved into the pool, because the write counter is read through it
  // later. The pointer does not own the store and is usable only as long as the pool keeps it.
  auto* counted = store.get();
  auto fake = std::move(fakeip::FakeDns::create(std::move(store), nullptr, kRange)).value();
  for (int i = 0; i < 60000; ++i) fake->lookup("warm-" + std::to_string(i) + ".example.test");
  // Settles the warm-up's own writes first, so that they are not mistaken for the one the trigger
  // starts.
  fake->flush();
  std::vector<double> micros;
  double persist_ms = 0;
  int name = 0;
  for (auto _ : state) {
    // The counter has to be read before the trigger lookup. Read afterwards, it could already
    // include a quickly finished write, and the loop would then wait for another one.
    const auto before = counted->writes();
    fake->lookup("trigger-" + std::to_string(name++) + ".example.test");
    while (counted->writes() == before) {
      const auto t0 = Clock::now();
      // Every lookup uses a fresh name, so it takes the path that assigns an address. The sample
      // includes formatting the name, as do the quiet samples further down, which keeps the two
      // sets comparable.
      benchmark::DoNotOptimize(fake->lookup("during-" + std::to_string(name++) + ".example.test"));
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    fake->flush();
  }
  // The same number of lookups with no write running: what the machine
  // itself adds to the tail.
  std::vector<double> quiet;
  for (std::size_t i = 0; i < micros.size(); ++i) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(fake->lookup("quiet-" + std::to_string(i) + ".example.test"));
    quiet.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  fake->flush();
  std::sort(quiet.begin(), quiet.end());
  if (!quiet.empty()) state.counters["p99_us_no_write"] = quiet[std::min(quiet.size() - 1, std::size_t(0.99 * quiet.size()))];
  // One write of the same map, timed alone.
  std::unordered_map<ip::address, std::string> mappings;
  for (int i = 0; i < 60000; ++i) mappings.emplace(ip::address(ip::address_v4(0xc6120002u + i)), "warm-" + std::to_string(i) + ".example.test");
  const auto t0 = Clock::now();
  fakeip::persist_mappings(path, key, mappings);
  persist_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::sort(micros.begin(), micros.end());
  // Reads a quantile from the sorted samples: with 200 of them, q = 0.99 gives index 198, the
  // second largest. The clamp would matter for q = 1, where the index would equal the size. A
  // write that ends before the first check of the counter leaves no samples, hence the 0.0.
  auto at = [&](double q) { return micros.empty() ? 0.0 : micros[std::min(micros.size() - 1, std::size_t(q * micros.size()))]; };
  state.counters["lookups_during_write"] = double(micros.size());
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.empty() ? 0.0 : micros.back();
  state.counters["one_write_ms"] = persist_ms;
}
// The count is fixed because one iteration lasts as long as a whole write of the file. The samples
// of all five go into one set.
BENCHMARK(BM_LookupLatencyDuringPersist60k)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
