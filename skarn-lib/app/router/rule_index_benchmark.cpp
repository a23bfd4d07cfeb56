// Matching cost of the router's index over mixed rule lists of 1k, 10k and
// 50k rules, with the session's match first, in the middle, last and
// nowhere; beside it the same lists walked in order, rule by rule. The
// counter allocs/match counts heap allocations per match. BM_RegexRules:
// 6,250 DOMAIN-REGEX rules as a large profile writes them, in their
// compact form and, beside it, each with its compiled program kept.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "skarn-lib/app/router/rule_router.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/config/rules/regex_program_cache.h"
#include "skarn-lib/config/rules/rule_line_parser.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace skarn;
using app::router::RuleRouter;

enum Mix { kMixed = 0, kDomainOnly = 1 };
enum Where { kFirst = 0, kMiddle = 1, kLast = 2, kNone = 3 };

// Rule i: a mixed list is 50% DOMAIN-SUFFIX, 25% DOMAIN, 5% DOMAIN-KEYWORD,
// 15% IP-CIDR (no-resolve) and 5% DST-PORT/NETWORK/PROCESS-NAME; a domain
// list is DOMAIN-SUFFIX and DOMAIN only. The probed positions are always
// suffix rules.
std::string rule_line(std::size_t i, std::size_t n, Mix mix) {
  const std::string target = "P" + std::to_string(i % 7);
  if (i == 0 || i == n / 2 || i == n - 1) return "DOMAIN-SUFFIX,probe" + std::to_string(i) + ".test," + target;
  const unsigned slot = static_cast<unsigned>(i % 20);
  if (mix == kDomainOnly || slot < 10) return "DOMAIN-SUFFIX,s" + std::to_string(i) + ".example.test," + target;
  if (slot < 15) return "DOMAIN,d" + std::to_string(i) + ".example.test," + target;
  if (slot < 16) return "DOMAIN-KEYWORD,kw" + std::to_string(i) + "q," + target;
  if (slot < 19) {
    return "IP-CIDR,10." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + ".0/24," + target +
           ",no-resolve";
  }
  switch (i % 3) {
    case 0: return "DST-PORT," + std::to_string(10000 + i % 50000) + "," + target;
    case 1: return "PROCESS-NAME,proc" + std::to_string(i) + "," + target;
    default: return "NETWORK,UDP," + target;
  }
}

std::shared_ptr<RuleRouter> build(std::size_t n, Mix mix) {
  std::vector<config::ParsedRule> rules;
  rules.reserve(n);
  for (std::size_t i = 0; i < n; ++i) rules.push_back(*config::parse_rule_line(rule_line(i, n, mix)));
  return *RuleRouter::create(std::move(rules), {});
}

// The rule the probe of `where` matches: 0, n / 2, n - 1 or none.
uint32_t expected_rule(std::size_t n, Where where) {
  return where == kFirst ? 0 : where == kMiddle ? n / 2 : where == kLast ? n - 1 : UINT32_MAX;
}

session::Session probe(std::size_t n, Where where) {
  const std::string host =
      where == kNone ? "www.cdn.nowhere.example" : "www.cdn.probe" + std::to_string(expected_rule(n, where)) + ".test";
  session::Session s;
  s.destination = *session::SocksAddr::try_from_host_port(host, 443);
  return s;
}

// The first matching rule, found by calling every rule in order.
uint32_t walk(const RuleRouter& router, const session::Session& s) {
  const auto& rules = router.rules();
  for (uint32_t i = 0; i < rules.size(); ++i) {
    if (rules[i].matcher->apply(s)) return i;
  }
  return UINT32_MAX;
}

std::shared_ptr<RuleRouter> cached(std::size_t n, Mix mix) {
  static std::map<std::pair<std::size_t, int>, std::shared_ptr<RuleRouter>> routers;
  auto& slot = routers[{n, mix}];
  if (!slot) slot = build(n, mix);
  return slot;
}

void BM_Index(benchmark::State& state) {
  log::set_level(log::Level::Warn);
  const auto n = static_cast<std::size_t>(state.range(0));
  auto router = cached(n, static_cast<Mix>(state.range(2)));
  const auto where = static_cast<Where>(state.range(1));
  const session::Session s = probe(n, where);
  if (router->first_match(s) != expected_rule(n, where)) state.SkipWithError("wrong rule");
  const auto before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(router->first_match(s));
  state.counters["allocs/match"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.counters["matches/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The same list walked rule by rule, as a reference: the same router,
// session and answer as BM_Index.
void BM_InOrderWalk(benchmark::State& state) {
  log::set_level(log::Level::Warn);
  const auto n = static_cast<std::size_t>(state.range(0));
  auto router = cached(n, static_cast<Mix>(state.range(2)));
  const auto where = static_cast<Where>(state.range(1));
  const session::Session s = probe(n, where);
  if (walk(*router, s) != expected_rule(n, where)) state.SkipWithError("wrong rule");
  for (auto _ : state) benchmark::DoNotOptimize(walk(*router, s));
  state.counters["matches/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Rules 0..6249: "^ad<k>[0-9]*\\.example\\.com$" with k = 8i + 6, then MATCH.
std::shared_ptr<RuleRouter> regex_router(bool programs_kept) {
  std::vector<config::ParsedRule> rules;
  for (int i = 0; i < 6250; ++i) {
    auto rule = *config::parse_rule_line("DOMAIN-REGEX,^ad" + std::to_string(8 * i + 6) + "[0-9]*\\.example\\.com$,REJECT");
    if (programs_kept) {
      auto& regex = std::get<config::rule::DomainRegex>(rule.body).regex;
      auto kept = std::make_shared<config::RegexMatcher>();
      kept->compiled = std::make_unique<const re2::RE2>(regex.source, config::RegexProgramCache::options());
      regex.matcher = std::move(kept);
    }
    rules.push_back(std::move(rule));
  }
  rules.push_back(*config::parse_rule_line("MATCH,DIRECT"));
  return *RuleRouter::create(std::move(rules), {});
}

// where: 0 a name under another domain, 1 under example.com that no rule
// matches, 2 the last rule's name.
void BM_RegexRules(benchmark::State& state) {
  log::set_level(log::Level::Warn);
  static std::map<bool, std::shared_ptr<RuleRouter>> routers;
  const bool kept = state.range(1) != 0;
  auto& router = routers[kept];
  if (!router) router = regex_router(kept);
  const char* hosts[] = {"www.cdn.nowhere.test", "www.example.com", "ad49998123.example.com"};
  session::Session s;
  s.destination = *session::SocksAddr::try_from_host_port(hosts[state.range(0)], 443);
  const uint32_t expected = state.range(0) == 2 ? 6249 : 6250;
  if (router->first_match(s) != expected) state.SkipWithError("wrong rule");
  for (auto _ : state) benchmark::DoNotOptimize(router->first_match(s));
  state.counters["matches/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RegexRules)->ArgsProduct({{0, 1, 2}, {0, 1}})->ArgNames({"where", "programs_kept"});

// Each case of the index is registered beside the same case walked, so
// that the two figures of a case are taken moments apart, not minutes (a
// shared machine's speed drifts in between); --benchmark_enable_random_
// interleaving mixes their repetitions as well.
[[maybe_unused]] const bool kRegistered = [] {
  for (int mix : {kMixed, kDomainOnly}) {
    for (int n : {1000, 10000, 50000}) {
      for (int where : {kFirst, kMiddle, kLast, kNone}) {
        for (auto [name, function] : {std::pair{"BM_Index", &BM_Index}, std::pair{"BM_InOrderWalk", &BM_InOrderWalk}}) {
          benchmark::RegisterBenchmark(name, function)->Args({n, where, mix})->ArgNames({"rules", "where", "domain_only"});
        }
      }
    }
  }
  return true;
}();

}  // namespace

