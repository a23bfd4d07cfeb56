// Build time, memory and lookup rate of the domain trie, the compact domain
// set built from it, and the IP network trie, over generated rule sets.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "skarn-lib/common/trie/string_trie.h"
#include "skarn-lib/common/succinct_set/cidr_trie.h"
#include "skarn-lib/common/succinct_set/domain_set.h"

namespace skarn {
namespace {

using Trie = StringTrie<bool>;

// Trimming first hands free heap pages back to the kernel, so memory released by earlier work does
// not blur a before/after difference. The second field of statm is the resident page count; it is
// scaled by the page size, and a failed open or parse yields 0.
size_t resident_bytes() {
  malloc_trim(0);
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

const char* const kTlds[] = {"com", "net", "org", "test", "io", "cn", "de", "co.uk"};

std::string random_label(std::mt19937_64& rng) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Lengths run from 3 to 12 characters.
  size_t length = 3 + rng() % 10;
  std::string label;
  for (size_t i = 0; i < length; ++i) label += kChars[rng() % 36];
  return label;
}

// One name in three gets an extra label in front, so both "x.com" and "y.x.com" shapes occur; the
// "co.uk" ending adds one more level.
std::string random_name(std::mt19937_64& rng) {
  std::string name = random_label(rng);
  if (rng() % 3 == 0) name = random_label(rng) + "." + name;
  return name + "." + kTlds[rng() % 8];
}

// A rule set as providers carry them: mostly "+." suffixes, some exact
// names, a few "*." wildcards; and for each pattern a host it covers.
struct RuleSet {
  std::vector<std::string> patterns;
  std::vector<std::string> hits;
  std::vector<std::string> misses;
};

// Each round appends one pattern, one hit and one miss, so the three lists stay parallel and
// hits[i] is covered by patterns[i].
RuleSet make_rule_set(size_t count, bool wildcard_heavy) {
  // The seed depends only on the arguments, so the same request gives the same rule set in every
  // run, and the two flavours of one size differ: 100000 seeds with 3100000 or 3100001.
  std::mt19937_64 rng(count * 31 + wildcard_heavy);
  RuleSet set;
  for (size_t i = 0; i < count; ++i) {
    std::string name = random_name(rng);
    unsigned kind = rng() % 10;
    if (wildcard_heavy) {
      // Wildcards everywhere: hits pass a "*", misses backtrack from it.
      set.patterns.push_back((kind < 5 ? "*." : "+.") + name);
      set.hits.push_back("a." + name);
      // "a.b." puts two labels before the name, one more than "*." takes, so the lookup gets as
      // far as the wildcard and then fails. A "+." pattern would cover that host, hence the fresh
      // random name in that case.
      set.misses.push_back("a.b." + (kind < 5 ? name : random_name(rng)));
      continue;
    }
    // Of ten kinds, 0 to 5 become suffixes, 6 to 8 exact names and 9 a wildcard: 60, 30 and 10
    // percent.
    if (kind < 6) {
      set.patterns.push_back("+." + name);
      set.hits.push_back("www." + name);
    } else if (kind < 9) {
      set.patterns.push_back(name);
      set.hits.push_back(name);
    } else {
      set.patterns.push_back("*." + name);
      set.hits.push_back("cdn." + name);
    }
    set.misses.push_back(random_name(rng));
  }
  return set;
}

// Benchmarks of the same size share one generated set. The returned reference stays valid when
// other sizes are added later, because std::map does not move its elements.
const RuleSet& rule_set(size_t count, bool wildcard_heavy = false) {
  static std::map<std::pair<size_t, bool>, RuleSet> cache;
  auto key = std::make_pair(count, wildcard_heavy);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, make_rule_set(count, wildcard_heavy)).first;
  return it->second;
}

Trie build_trie(const std::vector<std::string>& patterns) {
  Trie trie;
  // All entries point to this one value, so the memory figures reflect the trie and not a value
  // per pattern.
  auto present = std::make_shared<const bool>(true);
  for (const std::string& p : patterns) trie.insert(p, present);
  return trie;
}

void BM_TrieBuild(benchmark::State& state) {
  const RuleSet& set = rule_set(state.range(0));
  // Taken after the rule set exists, so its strings are not charged to the trie. The inner block
  // then frees the measured trie before timing starts.
  size_t before = resident_bytes();
  {
    Trie trie = build_trie(set.patterns);
    state.counters["rss_bytes_per_domain"] = double(resident_bytes() - before) / set.patterns.size();
  }
  // The temporary dies within the iteration, so the time covers tearing the trie down as well as
  // building it.
  for (auto _ : state) benchmark::DoNotOptimize(build_trie(set.patterns));
  state.SetItemsProcessed(state.iterations() * set.patterns.size());
}

void BM_DomainSetBuild(benchmark::State& state) {
  const RuleSet& set = rule_set(state.range(0));
  Trie trie = build_trie(set.patterns);
  // The source trie is already resident here, which leaves only the set in the difference. The
  // second counter below comes from the set's own array sizes and so leaves out allocator
  // overhead.
  size_t before = resident_bytes();
  {
    DomainSet built = DomainSet::from_trie(trie);
    state.counters["rss_bytes_per_domain"] = double(resident_bytes() - before) / set.patterns.size();
    state.counters["bytes_per_domain"] = double(built.memory_bytes()) / set.patterns.size();
  }
  for (auto _ : state) benchmark::DoNotOptimize(DomainSet::from_trie(trie));
  state.SetItemsProcessed(state.iterations() * set.patterns.size());
}

// kHit cycles through one covered host per pattern (cold caches), kMiss
// through uncovered hosts, kWildcard through hosts that pass or backtrack
// from "*"; kHotHit repeats 1024 covered hosts, as live traffic repeats
// the names it visits.
enum Workload { kHit, kMiss, kWildcard, kHotHit };

// `hosts` must not be empty, since the first element is read before the index is checked. Summing
// the results and passing the sum to DoNotOptimize keeps the compiler from dropping the lookups.
template <typename Lookup>
void run_lookups(benchmark::State& state, const std::vector<std::string>& hosts, Lookup&& lookup) {
  size_t i = 0, found = 0;
  for (auto _ : state) {
    found += lookup(hosts[i]);
    if (++i == hosts.size()) i = 0;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

std::vector<std::string> hosts_of(const RuleSet& set, int workload) {
  std::vector<std::string> hosts = workload == kMiss ? set.misses : set.hits;
  if (workload == kWildcard) hosts.insert(hosts.end(), set.misses.begin(), set.misses.end());
  // The fixed seed gives the trie and the set the same host order, and shuffling breaks the link
  // with insertion order. It must precede the cut to 1024, so that the hot hosts are a sample of
  // the whole set; a list shorter than 1024 would be padded with empty names.
  std::shuffle(hosts.begin(), hosts.end(), std::mt19937_64(7));
  if (workload == kHotHit) hosts.resize(1024);
  return hosts;
}

void BM_TrieLookup(benchmark::State& state) {
  int workload = static_cast<int>(state.range(1));
  const RuleSet& set = rule_set(state.range(0), workload == kWildcard);
  // Kept across calls, because the function is entered again for each workload. Hits, misses and
  // hot hits of one size share the key {size, false}; only the wildcard workload builds a second
  // trie.
  static std::map<std::pair<int64_t, int>, std::unique_ptr<Trie>> tries;
  auto& trie = tries[{state.range(0), workload == kWildcard}];
  if (!trie) trie = std::make_unique<Trie>(build_trie(set.patterns));
  std::vector<std::string> hosts = hosts_of(set, workload);
  run_lookups(state, hosts, [&](const std::string& h) { return trie->contains(h); });
}

void BM_DomainSetLookup(benchmark::State& state) {
  int workload = static_cast<int>(state.range(1));
  const RuleSet& set = rule_set(state.range(0), workload == kWildcard);
  static std::map<std::pair<int64_t, int>, std::unique_ptr<DomainSet>> sets;
  auto& built = sets[{state.range(0), workload == kWildcard}];
  // The trie is a temporary that is gone after this statement; the set owns its arrays and does
  // not refer back to it.
  if (!built) built = std::make_unique<DomainSet>(DomainSet::from_trie(build_trie(set.patterns)));
  std::vector<std::string> hosts = hosts_of(set, workload);
  run_lookups(state, hosts, [&](const std::string& h) { return built->contains(h); });
}

struct Prefixes {
  std::vector<std::pair<boost::asio::ip::address, unsigned>> networks;
  std::vector<boost::asio::ip::address> probes;
};

// 100k IPv4 prefixes (/8 to /32, mostly /16 to /24) and 20k IPv6 (/32 to
// /64); probes are half inside stored networks, half random.
const Prefixes& prefixes() {
  static const Prefixes made = [] {
    Prefixes p;
    std::mt19937_64 rng(99);
    for (int i = 0; i < 100000; ++i) {
      // One prefix in ten has a length from 8 to 32, the others from 16 to 24. Bits beyond the
      // length stay random in the address, which can therefore serve directly as a probe inside
      // its own network.
      unsigned length = rng() % 10 == 0 ? 8 + rng() % 25 : 16 + rng() % 9;
      auto address = boost::asio::ip::address_v4(static_cast<uint32_t>(rng()));
      p.networks.emplace_back(address, length);
      p.probes.push_back(rng() % 2 ? address : boost::asio::ip::address_v4(static_cast<uint32_t>(rng())));
    }
    for (int i = 0; i < 20000; ++i) {
      boost::asio::ip::address_v6::bytes_type bytes{};
      bytes[0] = 0x20;
      for (size_t b = 1; b < bytes.size(); ++b) bytes[b] = static_cast<uint8_t>(rng());
      auto address = boost::asio::ip::address_v6(bytes);
      p.networks.emplace_back(address, 32 + rng() % 33);
      // Lengths here are 32 to 64, so flipping the lowest bit of the last byte never leaves the
      // network: both choices below are covered probes.
      bytes[15] ^= 1;
      p.probes.push_back(rng() % 2 ? boost::asio::ip::address(boost::asio::ip::address_v6(bytes))
                                   : boost::asio::ip::address(address));
    }
    return p;
  }();
  return made;
}

CidrTrie build_cidr(const Prefixes& p) {
  CidrTrie trie;
  for (const auto& [address, length] : p.networks) trie.insert(address, length);
  return trie;
}

void BM_CidrTrieBuild(benchmark::State& state) {
  const Prefixes& p = prefixes();
  {
    CidrTrie trie = build_cidr(p);
    state.counters["bytes_per_prefix"] = double(trie.memory_bytes()) / p.networks.size();
  }
  for (auto _ : state) benchmark::DoNotOptimize(build_cidr(p));
  state.SetItemsProcessed(state.iterations() * p.networks.size());
}

void BM_CidrTrieLookup(benchmark::State& state) {
  const Prefixes& p = prefixes();
  // Built on the first call and reused when the library calls the function again to settle its
  // iteration count.
  static const CidrTrie trie = build_cidr(p);
  size_t i = 0, found = 0;
  for (auto _ : state) {
    found += trie.contains(p.probes[i]);
    if (++i == p.probes.size()) i = 0;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TrieBuild)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DomainSetBuild)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);
// The product gives eight runs, two sizes by four workloads; range(0) is the size and range(1) the
// workload.
BENCHMARK(BM_TrieLookup)->ArgsProduct({{100000, 1000000}, {kHit, kMiss, kWildcard, kHotHit}});
BENCHMARK(BM_DomainSetLookup)->ArgsProduct({{100000, 1000000}, {kHit, kMiss, kWildcard, kHotHit}});
BENCHMARK(BM_CidrTrieBuild)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CidrTrieLookup);

}  // namespace
}  // namespace skarn
