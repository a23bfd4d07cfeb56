/*
 * Tests the resolver's order of sources and its caches, first against an in-memory upstream and
 * then over UDP. Most cases use build(), which wires a TableClient into an EnhancedResolver, and
 * run(), which drives one coroutine to its end; the client's `asked` list then shows which
 * questions got past the hosts table, the cache and the fake addresses. Cache times are tested by
 * moving an injected clock by hand. The last two tests use a DnsClient on loopback: one against a
 * Python nameserver that logs its questions, the other against a responder with a set delay,
 * measured in real time.
 */
#include "skarn-lib/app/dns/resolver/enhanced_resolver.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fstream>
#include <thread>

#include "skarn-lib/app/dns/dns_client.h"
#include "skarn-lib/app/dns/fakeip/mem_store.h"
#include "skarn-lib/app/dns/testing/dns_peers.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/direct/direct_handler.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::dns {
namespace {

namespace t = proxy::testing;
namespace ip = boost::asio::ip;
using wire::Message;
using wire::RecordType;

// Each call gets a fresh io_context, so a resolver used in several calls must not depend on work
// left over from an earlier one.
template <typename T>
T run(asio::awaitable<T> work) {
  asio::io_context ioc;
  return runtime::sync_wait(ioc, std::move(work));
}

// Answers every address query with its table's addresses (TTL 60), counting
// the questions it was asked.
class TableClient final : public UpstreamClient {
 public:
  explicit TableClient(std::map<std::string, std::vector<std::string>> table) : table_(std::move(table)) {}
  std::string debug_string() const override { return "table"; }
  std::string id() const override { return "table"; }
  asio::awaitable<Result<Message>> exchange(Message query) override {
    const auto& q = query.questions.front();
    // The type is recorded with the name, so a test can tell an A question from an AAAA or TXT one
    // for the same name.
    asked.push_back(q.name.to_text_no_dot() + " " + wire::record_type_name(q.type));
    Message answer = Message::response_to(query);
    answer.edns = wire::Edns{};
    // Every answer carries padding, so a test can check that the resolver removes it before
    // handing the answer on.
    answer.edns->options.push_back(wire::EdnsOption{wire::kOptionPadding, std::vector<std::uint8_t>(8)});
    // A name missing from the table still gets a successful answer, only without records; the "no
    // record for hostname" errors in the tests come from the resolver.
    if (auto it = table_.find(q.name.to_text_no_dot()); it != table_.end()) {
      for (const auto& text : it->second) {
        auto a = ip::make_address(text);
        // Only addresses of the asked family are added, so a name with just an IPv4 address gives
        // an empty AAAA answer.
        if (a.is_v4() && q.type == RecordType::A) answer.answers.push_back(wire::Record::a(q.name, 60, a.to_v4()));
        if (a.is_v6() && q.type == RecordType::AAAA) answer.answers.push_back(wire::Record::aaaa(q.name, 60, a.to_v6()));
      }
    }
    co_return answer;
  }
  asio::awaitable<void> reset() override {
    ++resets;
    co_return;
  }
  std::vector<std::string> asked;
  int resets = 0;

 private:
  std::map<std::string, std::vector<std::string>> table_;
};

std::shared_ptr<StringTrie<config::HostTarget>> hosts_of(std::vector<std::pair<std::string, std::string>> entries) {
  auto trie = std::make_shared<StringTrie<config::HostTarget>>();
  for (const auto& [name, target] : entries) {
    boost::system::error_code ec;
    auto address = ip::make_address(target, ec);
    config::HostTarget value = ec ? config::HostTarget(target) : config::HostTarget(address);
    trie->insert(name, std::make_shared<const config::HostTarget>(std::move(value)));
  }
  return trie;
}

// Keeps the upstream next to the resolver that uses it, so a test can read its counters
// afterwards.
struct Built {
  std::shared_ptr<TableClient> upstream;
  std::shared_ptr<EnhancedResolver> resolver;
};

// The answer cache and the reverse-lookup cache are always on; hosts, IPv6 and fake addresses only
// as asked. The filter patterns have an effect only together with `fake_ip`.
Built build(std::map<std::string, std::vector<std::string>> table,
            std::vector<std::pair<std::string, std::string>> hosts = {}, bool ipv6 = false,
            std::vector<std::string> fake_ip_filter = {}, bool fake_ip = false) {
  Built b;
  b.upstream = std::make_shared<TableClient>(std::move(table));
  EnhancedResolver::Parts parts;
  parts.ipv6 = ipv6;
  // With no entries the table stays null, so these tests also take the resolver's path without a
  // hosts table.
  if (!hosts.empty()) parts.hosts = hosts_of(std::move(hosts));
  parts.upstreams.main = {b.upstream};
  parts.answer_cache = std::make_shared<AnswerCache>();
  parts.reverse_lookup_cache = true;
  if (fake_ip) {
    std::shared_ptr<StringTrie<bool>> filter;
    // The filter stays null if there are no patterns.
    if (!fake_ip_filter.empty()) {
      filter = std::make_shared<StringTrie<bool>>();
      for (const auto& f : fake_ip_filter) filter->insert(f, std::make_shared<const bool>(true));
    }
    parts.fake_dns = std::move(fakeip::FakeDns::create(std::make_unique<fakeip::MemStore>(), filter,
                                                       config::IpNet{ip::make_address("198.18.0.1"), 16}))
                         .value();
  }
  b.resolver = EnhancedResolver::create(std::move(parts));
  return b;
}

// Folds the three possible outcomes into one string, so that one comparison tells an address, a
// settled "none" and an error apart.
std::string v4_text(const Result<std::optional<ip::address_v4>>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  return *r ? (*r)->to_string() : "none";
}
std::string any_text(const Result<std::optional<ip::address>>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  return *r ? (*r)->to_string() : "none";
}

// The name must be valid, as value() is taken without a check.
Message query_of(std::string_view name, RecordType type = RecordType::A) {
  return Message::query(wire::Name::from_text(name).value(), type);
}

TEST(EnhancedResolverHosts, AliasChainsEndAtTheDepthLimit) {
  // a0 -> a1 -> ... -> a7 -> 10.0.0.1: the asked name and 7 further names.
  std::vector<std::pair<std::string, std::string>> hosts;
  // Seven aliases, a0 -> a1 up to a6 -> a7, and the address at a7: eight searches, exactly
  // kMaxHostsSearches.
  for (int i = 0; i < 7; ++i) hosts.emplace_back("a" + std::to_string(i) + ".test", "a" + std::to_string(i + 1) + ".test");
  hosts.emplace_back("a7.test", "10.0.0.1");
  // One alias more: b0 needs nine searches and fails, while b1 needs eight and still reaches the
  // address at b8.
  for (int i = 0; i < 8; ++i) hosts.emplace_back("b" + std::to_string(i) + ".test", "b" + std::to_string(i + 1) + ".test");
  hosts.emplace_back("b8.test", "10.0.0.2");
  // The final dot is trimmed before the comparison, so this counts as an alias to itself and ends
  // after one search.
  hosts.emplace_back("self.test", "self.test.");
  hosts.emplace_back("loop1.test", "loop2.test");
  hosts.emplace_back("loop2.test", "loop1.test");
  hosts.emplace_back("v6.test", "fd00::6");
  // Two of the names whose aliases lead nowhere also exist upstream, which shows that the lookup
  // goes on there with the name first asked for.
  auto b = build({{"self.test", {"192.0.2.5"}}, {"b0.test", {"192.0.2.6"}}}, hosts);
  auto& r = *b.resolver;
  // Blanks and the final dot around the asked name are trimmed before the search.
  EXPECT_EQ(r.lookup_hosts(" a0.test. ")->to_string(), "10.0.0.1");
  EXPECT_EQ(r.lookup_hosts("a1.test")->to_string(), "10.0.0.1");
  EXPECT_FALSE(r.lookup_hosts("b0.test"));  // 8 further names: too deep
  EXPECT_EQ(r.lookup_hosts("b1.test")->to_string(), "10.0.0.2");
  EXPECT_FALSE(r.lookup_hosts("self.test"));
  EXPECT_FALSE(r.lookup_hosts("loop1.test"));
  EXPECT_EQ(v4_text(run(r.resolve_v4("a0.test", false))), "10.0.0.1");
  EXPECT_EQ(v4_text(run(r.resolve_v4("self.test", false))), "192.0.2.5");  // upstream
  EXPECT_EQ(v4_text(run(r.resolve_v4("b0.test", false))), "192.0.2.6");
  // An IPv6 entry: no IPv4 address and no error; IPv6 even with the switch off.
  EXPECT_EQ(v4_text(run(r.resolve_v4("v6.test", false))), "none");
  EXPECT_EQ(run(r.resolve_v6("v6.test", false))->value().to_string(), "fd00::6");
  // This name is neither in the hosts table nor a literal, so the IPv6 switch decides, and no
  // question is sent.
  EXPECT_EQ(run(r.resolve_v6("other.test", false)).error().text(), "ipv6 disabled");
  // Only the two names without a usable hosts entry got through; a0.test and v6.test were settled
  // locally.
  EXPECT_EQ(b.upstream->asked, (std::vector<std::string>{"self.test A", "b0.test A"}));
}

TEST(EnhancedResolverHosts, TheQueryPathAnswersFromHostsAuthoritatively) {
  // txt.test stands in both places: its hosts address must not answer or block a TXT question.
  auto b = build({{"txt.test", {}}}, {{"a.test", "10.0.0.1"}, {"v6.test", "fd00::6"}, {"txt.test", "10.0.0.3"}});
  auto request = query_of("a.test");
  // The id, the checking-disabled flag and the EDNS record are set so that the checks below can
  // find them again in the locally built response.
  request.header.id = 77;
  request.header.checking_disabled = true;
  request.edns = wire::Edns{};
  auto answered = run(b.resolver->exchange(request));
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(answered->header.id, 77);
  EXPECT_TRUE(answered->header.authoritative && answered->header.recursion_available &&
              answered->header.checking_disabled && answered->header.response);
  ASSERT_EQ(answered->answers.size(), 1u);
  EXPECT_EQ(answered->answers[0].ttl, 60u);
  EXPECT_TRUE(answered->edns.has_value());
  // A for an IPv6 entry: NOERROR, no answer; AAAA only with the switch on.
  EXPECT_TRUE(run(b.resolver->exchange(query_of("v6.test")))->answers.empty());
  // With IPv6 off, a hosts entry of the right family still gives a successful but empty answer.
  EXPECT_TRUE(run(b.resolver->exchange(query_of("v6.test", RecordType::AAAA)))->answers.empty());
  b.resolver->set_ipv6(true);
  EXPECT_EQ(run(b.resolver->exchange(query_of("v6.test", RecordType::AAAA)))->answers.size(), 1u);
  // TXT never comes from hosts.
  run(b.resolver->exchange(query_of("txt.test", RecordType::TXT)));
  // The single entry also proves that the empty answers for v6.test came from the hosts table and
  // not from the upstream.
  EXPECT_EQ(b.upstream->asked, std::vector<std::string>{"txt.test TXT"});
  // A message without questions has to end in an error before anything reads its first question.
  Message empty;
  EXPECT_EQ(run(b.resolver->exchange(empty)).error().text(), "invalid query");
}

// On the query path the table is skipped when its top level cannot hold
// the name: patterns, a lone "*" and letter case must still be found.
TEST(EnhancedResolverHosts, PatternsAndCaseOnTheQueryPath) {
  // The "*" and "+" here stand below the top label "test", so the quick check passes on that
  // label. For other.net it finds no "net" and the query goes straight on.
  auto b = build({{"other.net", {"192.0.2.9"}}}, {{"*.wild.test", "10.0.0.4"}, {"+.suffix.test", "10.0.0.5"}});
  // A lone "*" sits on the top level itself, where a lookup of the label "intranet" finds nothing;
  // only the wildcard flag lets the full search run.
  auto star = build({}, {{"*", "10.0.0.6"}});
  struct Case { EnhancedResolver& resolver; const char* name; const char* address; };
  const Case cases[] = {
      {*b.resolver, "x.WILD.test", "10.0.0.4"},   {*b.resolver, "a.b.suffix.test", "10.0.0.5"},
      {*b.resolver, "SUFFIX.TEST", "10.0.0.5"},   {*b.resolver, "other.net", "192.0.2.9"},
      {*star.resolver, "intranet", "10.0.0.6"},
  };
  for (const auto& c : cases) {
    auto answered = run(c.resolver.exchange(query_of(c.name)));
    ASSERT_TRUE(answered.ok() && answered->answers.size() == 1u) << c.name;
    EXPECT_EQ(answered->answers[0].address()->to_string(), c.address) << c.name;
  }
  // other.net is the one name the table does not hold. The pattern and mixed-case names did not
  // reach the upstream.
  EXPECT_EQ(b.upstream->asked, std::vector<std::string>{"other.net A"});
}

// The same name is resolved with and without `enhanced` to show that the caller chooses between
// fake and real address, and that the filter overrides that choice.
TEST(EnhancedResolver, FakeIpOnlyWhenAskedAndNotFiltered) {
  auto b = build({{"real.test", {"192.0.2.1"}}, {"a.shop.test", {"192.0.2.2"}}}, {}, false, {"+.shop.test"}, true);
  auto& r = *b.resolver;
  EXPECT_TRUE(r.fake_ip_enabled());
  EXPECT_EQ(r.kind(), ResolverKind::Enhanced);
  EXPECT_EQ(v4_text(run(r.resolve_v4("real.test", true))), "198.18.0.2");
  EXPECT_EQ(v4_text(run(r.resolve_v4("real.test", false))), "192.0.2.1");
  EXPECT_EQ(v4_text(run(r.resolve_v4("a.shop.test", true))), "192.0.2.2");
  // An address literal comes back unchanged, even with fake addresses on and asked for.
  EXPECT_EQ(any_text(run(r.resolve("192.0.2.7", true))), "192.0.2.7");
  EXPECT_EQ(run(r.reverse_lookup(ip::make_address("198.18.0.2"))), "real.test");
  EXPECT_TRUE(run(r.is_fake_ip(ip::make_address("198.18.0.2"))));
  EXPECT_FALSE(run(r.is_fake_ip(ip::make_address("198.18.0.3"))));
  EXPECT_TRUE(run(r.in_fake_ip_range(ip::make_address("198.18.0.3"))));
  // The lookup that got a fake address sent nothing; the other two each asked once.
  EXPECT_EQ(b.upstream->asked, (std::vector<std::string>{"real.test A", "a.shop.test A"}));
  auto plain = build({});
  EXPECT_FALSE(plain.resolver->fake_ip_enabled());
  EXPECT_FALSE(run(plain.resolver->reverse_lookup(ip::make_address("198.18.0.2"))));
}

TEST(EnhancedResolver, RemembersAnsweredAddressesForThreeSeconds) {
  auto b = build({{"web.test", {"203.0.113.9"}}});
  // Time moves only when the test changes this variable, so the 3 s limit can be checked to the
  // millisecond without waiting. The lambda reads it by reference.
  auto now = AnswerCache::Clock::time_point{} + std::chrono::hours(1);
  b.resolver->set_clock([&now] { return now; });
  // Asked with a final dot but remembered without it, as the check of cached_for() below shows.
  auto answered = run(b.resolver->exchange(query_of("web.test.")));
  ASSERT_TRUE(answered.ok());
  // Padding belongs to the message it came in.
  ASSERT_TRUE(answered->edns);
  EXPECT_FALSE(answered->edns->find(wire::kOptionPadding));
  EXPECT_EQ(run(b.resolver->cached_for(ip::make_address("203.0.113.9"))), "web.test");
  // Lookups of resolve_* record nothing.
  run(b.resolver->resolve_v4("web.test", false));
  // Both sides of the limit: at 2999 ms the entry is still found, and 1 ms later, at exactly 3000
  // ms, it is gone.
  now += std::chrono::milliseconds(2999);
  EXPECT_EQ(run(b.resolver->cached_for(ip::make_address("203.0.113.9"))), "web.test");
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(run(b.resolver->cached_for(ip::make_address("203.0.113.9"))));
  // The second lookup of web.test came from the answer cache.
  EXPECT_EQ(b.upstream->asked, std::vector<std::string>{"web.test A"});
}

TEST(EnhancedResolver, BothFamiliesRaceWhenIpv6IsOn) {
  // Each name has one family only, so one of the two lookups fails with "no record" and the race
  // must still return the other's address.
  auto b = build({{"v4only.test", {"192.0.2.1"}}, {"v6only.test", {"fd00::1"}}}, {}, true);
  EXPECT_EQ(any_text(run(b.resolver->resolve("v4only.test", false))), "192.0.2.1");
  EXPECT_EQ(any_text(run(b.resolver->resolve("v6only.test", false))), "fd00::1");
  EXPECT_EQ(run(b.resolver->resolve_v6("v4only.test", false)).error().text(), "no record for hostname: v4only.test");
  // Both lookups fail with the same text here, so the result does not depend on which of them
  // finishes last.
  EXPECT_EQ(any_text(run(b.resolver->resolve("none.test", false))), "error: no record for hostname: none.test");
  // The empty label makes the name invalid, so the lookup fails before a query is built.
  EXPECT_EQ(v4_text(run(b.resolver->resolve_v4("bad..name", false))), "error: invalid domain: bad..name");
  run(b.resolver->reset_clients());
  // The client stands in the main group alone, so it is reset once.
  EXPECT_EQ(b.upstream->resets, 1);
}

// A UDP nameserver (python3-dnspython) that appends every question it is
// asked to a log file: "ttl.skarn.test" has two A records with TTLs 300 and
// 30, "nx.skarn.test" is NXDOMAIN, every TXT question gets one record.
struct CountingUpstream {
  // Declared before `process`, and members are destroyed in reverse order, so the directory
  // outlasts the object of the child process that works in it.
  t::TempDir dir;
  std::uint16_t port = 0;
  t::ChildProcess process;
  std::filesystem::path log;

  // Gives nothing if the Python module cannot be imported or the server does not come up in time;
  // the test is then skipped, not failed.
  static std::optional<CountingUpstream> start() {
    if (t::run_program({"/usr/bin/python3", "-c", "import dns.message"}).status != 0) return std::nullopt;
    std::optional<CountingUpstream> u(std::in_place);
    u->port = t::free_port();
    u->log = u->dir.path() / "asked";
    // The script creates the ready file only after bind(), so once the file exists, questions sent
    // to the port are queued by the socket. It also flushes its log before it sends each answer,
    // so a count read after an answer includes that question.
    u->dir.write("upstream.py", R"(import socket, sys
import dns.message, dns.rrset, dns.rcode, dns.rdatatype
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
log = open(sys.argv[2], "a")
open(sys.argv[3], "w").close()
while True:
    data, peer = s.recvfrom(4096)
    q = dns.message.from_wire(data)
    question = q.question[0]
    name = question.name.to_text(omit_final_dot=True)
    log.write("%s %s\n" % (name, dns.rdatatype.to_text(question.rdtype)))
    log.flush()
    r = dns.message.make_response(q)
    if name == "nx.skarn.test":
        r.set_rcode(dns.rcode.NXDOMAIN)
    elif question.rdtype == dns.rdatatype.TXT:
        r.answer.append(dns.rrset.from_text(question.name, 300, "IN", "TXT", '"token"'))
    elif name == "ttl.skarn.test" and question.rdtype == dns.rdatatype.A:
        r.answer.append(dns.rrset.from_text(question.name, 300, "IN", "A", "192.0.2.1"))
        r.answer.append(dns.rrset.from_text(question.name, 30, "IN", "A", "192.0.2.2"))
    s.sendto(r.to_wire(), peer)
)");
    auto ready = u->dir.path() / "ready";
    u->process = t::ChildProcess({"/usr/bin/python3", (u->dir.path() / "upstream.py").string(),
                                  std::to_string(u->port), u->log.string(), ready.string()});
    // At most 500 polls of 10 ms, about 5 s.
    for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // start-up poll, bounded
    if (!std::filesystem::exists(ready)) return std::nullopt;
    return u;
  }

  // Counts log lines equal to "name TYPE" as a whole, for example "nx.skarn.test A", so another
  // type for the same name is not counted.
  int asked(const std::string& line) const {
    std::ifstream in(log);
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }
};

TEST(EnhancedResolverCache, ARealUpstreamIsAskedOnlyWhenTheCacheCannotAnswer) {
  auto upstream = CountingUpstream::start();
  if (!upstream) GTEST_SKIP() << "python3-dnspython is not installed";
  DnsClientOptions options;
  options.net = NetKind::Udp;
  options.server = ip::udp::endpoint(ip::make_address("127.0.0.1"), upstream->port);
  options.host = options.server.address();
  options.proxy = proxy::direct::DirectHandler::create();
  // No hosts table and no reverse-lookup cache here: a question is answered either by the answer
  // cache or by the server.
  EnhancedResolver::Parts parts;
  parts.upstreams.main = {DnsClient::create(options)};
  parts.answer_cache = std::make_shared<AnswerCache>();
  auto resolver = EnhancedResolver::create(std::move(parts));
  // Drives the answer cache's clock only. The exchange with the server itself runs in real time.
  auto now = AnswerCache::Clock::time_point{} + std::chrono::hours(1);
  resolver->set_clock([&now] { return now; });

  asio::io_context ioc;
  auto ask = [&](std::string_view name, RecordType type) {
    auto request = query_of(name, type);
    return runtime::sync_wait(ioc, resolver->exchange(request));
  };
  auto first = ask("ttl.skarn.test", RecordType::A);
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->answers.size(), 2u);
  now += std::chrono::seconds(10);
  auto second = ask("ttl.skarn.test", RecordType::A);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->answers.size(), 2u);
  // Ten seconds after storing, the TTLs 300 and 30 are served as 290 and 20. Comparing the sum
  // keeps the check independent of the order of the records.
  EXPECT_EQ(second->answers[0].ttl + second->answers[1].ttl, 290u + 20u);
  // An answer from the cache is not marked authoritative, unlike one from the hosts table.
  EXPECT_FALSE(second->header.authoritative);
  EXPECT_EQ(upstream->asked("ttl.skarn.test A"), 1);
  // The shortest TTL, 30 s, ends the whole answer, although the other record would have 270 s
  // left.
  now += std::chrono::seconds(20);  // 30 s after storing: expired
  ask("ttl.skarn.test", RecordType::A);
  EXPECT_EQ(upstream->asked("ttl.skarn.test A"), 2);

  // Each name is asked three times with the clock standing still, so the counts below show
  // directly what was cached: three for an answer that was not, one for an answer that was.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ask("nx.skarn.test", RecordType::A)->rcode, std::uint16_t(wire::Rcode::NXDomain));
    ask("_acme-challenge.skarn.test", RecordType::TXT);
    ask("mail.skarn.test", RecordType::TXT);
  }
  EXPECT_EQ(upstream->asked("nx.skarn.test A"), 3);
  EXPECT_EQ(upstream->asked("_acme-challenge.skarn.test TXT"), 3);
  EXPECT_EQ(upstream->asked("mail.skarn.test TXT"), 1);
}

// A nameserver that answers everything, only late (a cold proxied server, a
// satellite uplink, a busy home router), answers every lookup of a stream of
// them: one new name every 150 ms, each waited for as long as a client waits
// (6 s). Its slowness alone never makes it back off.
TEST(EnhancedResolverUpstream, ASlowNameserverAnswersEveryLookupOfAStream) {
  using Clock = std::chrono::steady_clock;
  // At one name every 150 ms the last is sent after about 2.85 s. With a delay of 2500 ms some 17
  // questions are open at once, so the server is slow but does answer each of them.
  constexpr int kNames = 20;
  constexpr auto kClientWaits = std::chrono::seconds(6);
  for (int delay_ms : {1300, 2500}) {
    asio::io_context ioc;
    auto server = testing::UdpResponder::start(ioc.get_executor());
    server->delay_ms = delay_ms;
    DnsClientOptions options;
    options.net = NetKind::Udp;
    options.server = ip::udp::endpoint(ip::make_address("127.0.0.1"), server->port());
    options.host = options.server.address();
    options.proxy = proxy::direct::DirectHandler::create();
    // No answer cache is set, so each name has to reach the server.
    EnhancedResolver::Parts parts;
    parts.upstreams.main = {DnsClient::create(options)};
    auto resolver = EnhancedResolver::create(std::move(parts));
    int answered = 0;
    // Counts finished lookups whatever their result, so the wait below can end on failures too;
    // `answered` counts only good answers that came in time.
    int ended = 0;
    std::vector<std::string> failures;
    runtime::sync_wait(ioc, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < kNames; ++i) {
        // `i` is copied because the loop changes it while earlier lookups still run. The counters
        // are captured by reference and outlive the lookups, as this coroutine waits for them
        // below.
        asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
          const auto asked = Clock::now();
          auto request = query_of(fmt::format("n{}.slow.skarn.test", i));
          auto answer = co_await resolver->exchange(request);
          const auto waited = Clock::now() - asked;
          if (answer.ok() && answer->answers.size() == 1 && waited <= kClientWaits) {
            ++answered;
          } else {
            failures.push_back(fmt::format("n{}: {} after {} ms", i, answer.ok() ? "answered" : answer.error().text(),
                                           std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
          }
          ++ended;
        }, asio::detached);
        asio::steady_timer next(ex, std::chrono::milliseconds(150));
        co_await next.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // Waits for the detached lookups in steps of 10 ms. The bound of 30000 ms makes a lookup
      // that does not end show up as a failed count and not as a hanging test.
      for (int waited = 0; ended < kNames && waited < 30000; waited += 10) {
        asio::steady_timer t(ex, std::chrono::milliseconds(10));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }());
    EXPECT_EQ(answered, kNames) << "at " << delay_ms << " ms: " << fmt::format("{}", fmt::join(failures, "; "));
    // Equal counts mean that no question was sent twice while its answer was still on the way.
    EXPECT_EQ(server->queries(), kNames) << "every name asked once";
  }
}

}  // namespace
}  // namespace skarn::dns
