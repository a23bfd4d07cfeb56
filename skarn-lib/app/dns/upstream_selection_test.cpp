/*
 * Checks how a batch of upstreams races and which group of upstreams gets a query. The races run
 * once against TCP servers on the test's own loop and once with in-process fakes on a thread pool.
 * The group tests give each fake group its own address, so the address that comes back tells which
 * group answered. Coroutines are driven to their result with sync_wait on a local io_context,
 * except in the pool test, which waits on a promise.
 */
#include "skarn-lib/app/dns/upstream_selection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skarn-lib/app/dns/dns_client.h"
#include "skarn-lib/app/dns/testing/dns_peers.h"
#include "skarn-lib/app/geodata/mmdb_fixture.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/direct/direct_handler.h"

namespace skarn::dns {
namespace {

namespace t = proxy::testing;
using runtime::sync_wait;
using wire::Message;

// An upstream that answers after `delay_ms` with `addresses` (or fails
// with `error`), counting its calls.
class FakeClient final : public UpstreamClient {
 public:
  // A non-empty `error` takes precedence over `addresses`. Empty addresses without an error do not
  // mean failure: the answer then holds a CNAME alone.
  FakeClient(std::string id, std::vector<std::string> addresses, int delay_ms = 0, std::string error = {})
      : id_(std::move(id)), addresses_(std::move(addresses)), delay_ms_(delay_ms), error_(std::move(error)) {}
  std::string debug_string() const override { return id_; }
  std::string id() const override { return id_; }
  // The call is counted before the delay, so an exchange that loses its race is counted as well.
  // With no delay and counting on or off, the coroutine finishes without suspending, which covers
  // the race being decided before its timer is awaited.
  asio::awaitable<Result<Message>> exchange(Message query) override {
    if (count_calls) ++calls;
    if (delay_ms_ > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(delay_ms_));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!error_.empty()) co_return SkarnError::dns(error_);
    auto answer = Message::response_to(query);
    for (const auto& a : addresses_) {
      auto ip = asio::ip::make_address(a);
      answer.answers.push_back(ip.is_v4() ? wire::Record::a(query.questions[0].name, 60, ip.to_v4())
                                          : wire::Record::aaaa(query.questions[0].name, 60, ip.to_v6()));
    }
    // A successful answer without an address, which ip_exchange hands to the fallback group just
    // as it does a failure.
    if (addresses_.empty())
      answer.answers.push_back(wire::Record::cname(query.questions[0].name, 60, wire::Name::from_text("x.test").value()));
    co_return answer;
  }
  asio::awaitable<void> reset() override { co_return; }
  // A plain int, so it may be touched by one thread at a time.
  int calls = 0;
  bool count_calls = true;  // off when exchanges run on several threads

 private:
  std::string id_;
  std::vector<std::string> addresses_;
  int delay_ms_;
  std::string error_;
};

// Returns the concrete type so that a test can read `calls`; the pointer still converts to
// UpstreamClientPtr inside a ClientList.
std::shared_ptr<FakeClient> fake(std::string id, std::vector<std::string> addresses, int delay_ms = 0,
                                 std::string error = {}) {
  return std::make_shared<FakeClient>(std::move(id), std::move(addresses), delay_ms, std::move(error));
}

Message query_of(std::string_view name, wire::RecordType type = wire::RecordType::A) {
  return Message::query(wire::Name::from_text(name).value(), type);
}

// Folds the three outcomes (address, no address, error) into one string, so a failed comparison
// prints the error text instead of a bare mismatch.
std::string first_address(const Result<Message>& answer) {
  if (!answer.ok()) return "error: " + answer.error().text();
  auto addresses = answer->answer_addresses();
  return addresses.empty() ? "none" : addresses.front().to_string();
}

// A real DnsClient for a server on the loopback address. The endpoint type is UDP's whatever the
// transport; `net` is what selects TCP.
DnsClientOptions tcp_client(uint16_t port) {
  DnsClientOptions o;
  o.net = NetKind::Tcp;
  o.server = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  o.host = o.server.address();
  o.proxy = proxy::direct::DirectHandler::create();
  return o;
}

TEST(BatchExchange, RaceOfRealUpstreams) {
  asio::io_context ioc;
  auto slow = testing::TcpResponder::start(ioc.get_executor());
  // Longer than the 10 s batch limit and the 30 s bound checked below, so this server cannot be
  // the one that supplies the answer.
  slow->delay_ms = 60'000;  // an answer the race must not wait for
  auto fast = testing::TcpResponder::start(ioc.get_executor());
  auto silent = testing::TcpResponder::start(ioc.get_executor());
  silent->silent = true;
  log::ScopedCapture capture;
  ClientList clients{DnsClient::create(tcp_client(slow->port())), DnsClient::create(tcp_client(fast->port())),
                     DnsClient::create(tcp_client(silent->port()))};
  auto started = std::chrono::steady_clock::now();
  auto answer = sync_wait(ioc, batch_exchange(clients, query_of("race.test")));
  EXPECT_EQ(first_address(answer), "10.0.0.1");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(fast->queries(), 1);
  // The slow and silent exchanges are still pending when the race is decided. Should they fail
  // later, they return before the logging because `over` is set.
  EXPECT_FALSE(capture->contains("resolve error"));

  // Every upstream refuses: one error line each, then the last error.
  ClientList refusing;
  for (int i = 0; i < 2; ++i) {
    // Nothing is expected to listen on a port just reported free, so the connection is refused
    // rather than left waiting.
    refusing.push_back(DnsClient::create(tcp_client(proxy::testing::free_port())));
  }
  // Each failure takes one off `remaining`; the second brings it from 2 to 0 and ends the race
  // without waiting for the 10 s limit.
  auto refused = sync_wait(ioc, batch_exchange(refusing, query_of("refused.test")));
  ASSERT_FALSE(refused.ok());
  int error_lines = 0;
  for (const auto& line : capture->lines())
    if (line.level == log::Level::Error && line.message.rfind("resolve error", 0) == 0) ++error_lines;
  // The rate limiter's key contains the client id, so the second client's line is not swallowed as
  // a repeat of the first.
  EXPECT_EQ(error_lines, 2);

  // A silent upstream: the race's own time limit ends it.
  auto timed_out = sync_wait(ioc, batch_exchange({clients[2]}, query_of("quiet.test"), std::chrono::milliseconds(300)));
  // No exchange has failed within the 300 ms, so there is no last error to report and the race
  // supplies its own text.
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().text(), "DNS query timeout");
  // The empty list is turned away before a race is set up. With no exchange to count down, a race
  // would sit out its whole time limit.
  EXPECT_EQ(sync_wait(ioc, batch_exchange({}, query_of("none.test"))).error().text(),
            "no DNS clients available for query");
}

// Takes both arguments by reference, so the caller must keep them alive until the coroutine has
// ended.
asio::awaitable<void> ask_counting(const ClientList& clients, std::atomic<int>& answered) {
  auto query = query_of("pool.test");
  auto answer = co_await batch_exchange(clients, query);
  if (first_address(answer) == "10.0.0.1") ++answered;
}

// Races started from the threads of a pool: each batch's shared state is
// touched by its exchanges and its timer on one strand, so every query gets
// its answer (and ThreadSanitizer sees no race in make test-tsan).
TEST(BatchExchange, RacesOnAMultiThreadedExecutor) {
  asio::thread_pool pool(4);
  // Covers three endings in one race: "a" answers without suspending, "b" finishes 1 ms later when
  // the race is normally over, and "c" fails at once. One failure must not spoil the batch.
  ClientList clients{fake("a", {"10.0.0.1"}), fake("b", {"10.0.0.1"}, 1), fake("c", {}, 0, "refused")};
  // The fakes are shared by 200 batches on separate strands, so the strand of one batch does not
  // protect `calls`. The cast relies on the list holding nothing but FakeClient objects.
  for (auto& client : clients) static_cast<FakeClient&>(*client).count_calls = false;
  log::ScopedCapture quiet;
  constexpr int kQueries = 200;
  std::atomic<int> answered{0}, finished{0};
  std::promise<void> all_done;
  for (int i = 0; i < kQueries; ++i) {
    // Handlers run on different pool threads. The atomic increment yields 200 to exactly one of
    // them, so the promise is set once; a second set_value would throw.
    asio::co_spawn(pool, ask_counting(clients, answered), [&](std::exception_ptr) {
      if (++finished == kQueries) all_done.set_value();
    });
  }
  // The bound turns a race that never ends into a test failure instead of a hang.
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(answered.load(), kQueries);
  // The future can become ready while the last handler is still inside set_value, and losers may
  // still be waiting on their timers. Joining lets them finish before the locals they refer to are
  // destroyed.
  pool.join();
}

TEST(UpstreamSelection, WhichGroupAnswers) {
  asio::io_context ioc;
  log::ScopedCapture quiet;
  auto main = fake("main", {"198.51.100.1"});
  auto main_cname = fake("main-cname", {});
  auto main_reserved = fake("main-reserved", {"240.0.0.1", "198.51.100.2"});
  auto fallback = fake("fallback", {"203.0.113.1"});
  auto policy_client = fake("policy", {"192.0.2.99"});
  auto proxy_client = fake("proxy", {"192.0.2.50"});

  auto policy = std::make_shared<StringTrie<ClientList>>();
  policy->insert("+.corp.test", std::make_shared<const ClientList>(ClientList{policy_client}));
  // The same name is also in the proxy server list below, so the answer shows which of the two
  // rules is consulted first.
  policy->insert("vpn.proxy.test", std::make_shared<const ClientList>(ClientList{policy_client}));
  auto fallback_domains = std::make_shared<StringTrie<bool>>();
  fallback_domains->insert("+.blocked.test", std::make_shared<const bool>(true));
  auto proxy_domains = std::make_shared<StringTrie<bool>>();
  proxy_domains->insert("vpn.proxy.test", std::make_shared<const bool>(true));
  auto ranges = std::vector{config::parse_ip_net("240.0.0.0/4").value()};

  struct Case {
    const char* what;
    ClientList main;
    bool with_fallback;
    bool geoip;
    std::optional<std::vector<config::IpNet>> ipcidr;
    const char* name;
    const char* expected;
  };
  // Where `geoip` is false and `ipcidr` is nullopt there are no address filters, so the main
  // group's answer is replaced only if it failed or carries no address.
  const Case cases[] = {
      // A plain profile: the policy applies without any fallback settings.
      {"policy without fallback", {main}, false, false, std::nullopt, "www.corp.test", "192.0.2.99"},
      {"main without fallback", {main}, false, false, std::nullopt, "www.example.test", "198.51.100.1"},
      {"proxy server before policy", {main}, true, false, std::nullopt, "vpn.proxy.test", "192.0.2.50"},
      {"fallback-only domain", {main}, true, false, std::nullopt, "a.blocked.test", "203.0.113.1"},
      {"only a CNAME", {main_cname}, true, false, std::nullopt, "x.example.test", "203.0.113.1"},
      {"first address in ipcidr", {main_reserved}, true, false, ranges, "x.example.test", "203.0.113.1"},
      {"address outside ipcidr", {main}, true, false, ranges, "x.example.test", "198.51.100.1"},
      // "geoip" off: only the ranges decide, so an ordinary answer stays.
      {"geoip off", {main}, true, false, ranges, "y.example.test", "198.51.100.1"},
      // "geoip" on without a country database: every answer is suspect.
      {"geoip on without database", {main}, true, true, std::nullopt, "z.example.test", "203.0.113.1"},
      {"main failed", {fake("broken", {}, 0, "refused")}, true, false, std::nullopt, "w.example.test", "203.0.113.1"},
  };
  for (const auto& c : cases) {
    UpstreamSelection selection;
    selection.main = c.main;
    if (c.with_fallback) selection.fallback = ClientList{fallback};
    // The domain lists, the proxy group and the policy are set in every case, so a case also shows
    // that rules which do not concern its name leave it alone.
    selection.fallback_domains = fallback_domains;
    // The null database makes the GeoIP filter match any address, since the country stays unknown.
    selection.fallback_ip_filters = make_fallback_ip_filters(c.geoip, "CN", nullptr, c.ipcidr);
    selection.proxy_server_clients = ClientList{proxy_client};
    selection.proxy_server_domains = proxy_domains;
    selection.policy = policy;
    // The fake is shared by the cases and its count keeps growing, so the count before the
    // exchange is what to compare with.
    int main_calls = main->calls;
    auto answer = sync_wait(ioc, selection.exchange(query_of(c.name)));
    EXPECT_EQ(first_address(answer), c.expected) << c.what;
    // The right address alone would not show this: main could have been asked first and its answer
    // thrown away.
    if (std::string_view(c.what) == "fallback-only domain") EXPECT_EQ(main->calls, main_calls) << c.what;
  }
  // Nothing configured gives no list at all, not an empty one. Otherwise there is one filter per
  // range, plus one when GeoIP is on: 0 + 1 and 1 + 1.
  EXPECT_FALSE(make_fallback_ip_filters(false, "CN", nullptr, std::nullopt));
  EXPECT_EQ(make_fallback_ip_filters(false, "CN", nullptr, ranges)->size(), 1u);
  EXPECT_EQ(make_fallback_ip_filters(true, "CN", nullptr, ranges)->size(), 2u);

  // Other query types follow the policy or the main group only.
  UpstreamSelection plain;
  plain.main = ClientList{main};
  plain.fallback = ClientList{fallback};
  plain.policy = policy;
  // The fake adds its A record whatever type was asked, so the address still identifies the group
  // for a TXT query.
  auto txt = sync_wait(ioc, plain.exchange(query_of("a.blocked.test", wire::RecordType::TXT)));
  EXPECT_EQ(first_address(txt), "198.51.100.1");
  EXPECT_EQ(first_address(sync_wait(ioc, plain.exchange(query_of("a.corp.test", wire::RecordType::TXT)))),
            "192.0.2.99");
}

// "geoip" on with code CN and a country database: a CN answer stays, an
// answer from another or an unknown country goes to the fallback group.
TEST(UpstreamSelection, GeoIpFilterByCountry) {
  if (!mmdb::testing::writer_available()) GTEST_SKIP() << "libmaxmind-db-writer-perl is not installed";
  t::TempDir dir;
  auto path = dir.path() / "country.mmdb";
  ASSERT_TRUE(mmdb::testing::write_fixture(path, false));
  auto database = mmdb::open(path).value();
  asio::io_context ioc;
  log::ScopedCapture quiet;
  auto fallback = fake("fallback", {"203.0.113.1"});
  // Pairs of the first address main returns and the address expected in the end; they are equal
  // where main's answer is kept.
  for (auto [first, expected] : {std::pair{"1.2.3.4", "1.2.3.4"}, std::pair{"198.51.100.1", "203.0.113.1"},
                                 std::pair{"10.0.0.1", "203.0.113.1"}}) {
    UpstreamSelection selection;
    // The second address is there to show that it has no say: the decision rests on the first.
    selection.main = ClientList{fake("main", {first, "1.2.3.5"})};
    selection.fallback = ClientList{fallback};
    selection.fallback_ip_filters =
        make_fallback_ip_filters(true, "CN", mmdb::MmdbCell::holding(database), std::nullopt);
    EXPECT_EQ(first_address(sync_wait(ioc, selection.exchange(query_of("geo.test")))), expected) << first;
  }
  // The start-up builds the resolver before it opens the database: until
  // the cell is filled every country is unknown; after, the database rules,
  // and a second database never replaces the first.
  auto cell = std::make_shared<mmdb::MmdbCell>();
  UpstreamSelection selection;
  selection.main = ClientList{fake("main", {"1.2.3.4"})};
  selection.fallback = ClientList{fallback};
  // The filter keeps the shared cell, not its content, and reads it again for each address.
  // Filling the cell later therefore takes effect without rebuilding the selection.
  selection.fallback_ip_filters = make_fallback_ip_filters(true, "CN", cell, std::nullopt);
  EXPECT_EQ(first_address(sync_wait(ioc, selection.exchange(query_of("geo.test")))), "203.0.113.1");
  EXPECT_TRUE(cell->set(database));
  // Refused because the cell is already filled. The query that follows confirms that the first
  // database is still in use.
  EXPECT_FALSE(cell->set(nullptr));
  EXPECT_EQ(first_address(sync_wait(ioc, selection.exchange(query_of("geo.test")))), "1.2.3.4");
}

}  // namespace
}  // namespace skarn::dns
