#include "skarn-lib/app/dns/dns_client.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdlib>

#include "skarn-lib/app/dns/testing/dns_peers.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/common/tls/material.h"
#include "skarn-lib/common/tls/test_certs.h"
#include "skarn-lib/proxy/direct/direct_handler.h"

namespace skarn::dns {
namespace {

using proxy::testing::Dnsmasq;
using proxy::testing::free_port;
using runtime::sync_wait;
using wire::Message;
using wire::Name;
using wire::RecordType;

Message query_of(std::string_view name, RecordType type = RecordType::A) {
  return Message::query(Name::from_text(name).value(), type);
}

DnsClientOptions options_for(NetKind net, uint16_t port, std::string server_name = {}) {
  DnsClientOptions o;
  o.net = net;
  o.server = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  o.host = server_name.empty() ? std::variant<asio::ip::address, std::string>(o.server.address())
                               : std::variant<asio::ip::address, std::string>(server_name);
  o.server_name = server_name.empty() ? "127.0.0.1" : server_name;
  o.proxy = proxy::direct::DirectHandler::create();
  return o;
}

// Waits (bounded, in short steps) until `done` holds.
asio::awaitable<bool> poll_until(std::function<bool()> done, int max_ms = 5000) {
  auto ex = co_await asio::this_coro::executor;
  for (int waited = 0; !done(); waited += 5) {
    if (waited > max_ms) co_return false;
    asio::steady_timer t(ex, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

class DnsClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The engine's roots are the process-wide default store; pointing it at
    // the test CA before the first handshake makes unbound's certificate
    // trusted the way a system CA would be.
    unbound_ = new std::optional<testing::Unbound>(testing::Unbound::start());
    if (*unbound_) setenv("SSL_CERT_FILE", (*unbound_)->ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete unbound_;
    unbound_ = nullptr;
  }
  static std::optional<testing::Unbound>* unbound_;
  asio::io_context ioc_;
};
std::optional<testing::Unbound>* DnsClientTest::unbound_ = nullptr;

TEST_F(DnsClientTest, UdpAndTcpAgainstDnsmasq) {
  auto dnsmasq = Dnsmasq::start();
  if (!dnsmasq) GTEST_SKIP() << "dnsmasq is not installed";
  ASSERT_TRUE(proxy::testing::wait_for_tcp(dnsmasq->port));  // bound, so UDP is served too
  for (NetKind net : {NetKind::Udp, NetKind::Tcp}) {
    auto client = DnsClient::create(options_for(net, dnsmasq->port));
    for (int i = 0; i < 2; ++i) {
      auto answer = sync_wait(ioc_, client->exchange(query_of("www.skarn.test")));
      ASSERT_TRUE(answer.ok()) << client->id() << ": " << answer.error().display();
      EXPECT_EQ(answer->answer_addresses(), std::vector{asio::ip::make_address("10.1.2.3")});
      EXPECT_NE(answer->header.id, 0) << "id 0 leaves with a random id";
    }
  }
  EXPECT_EQ(DnsClient::create(options_for(NetKind::Udp, 53))->id(), "UDP#127.0.0.1:53");
}

TEST_F(DnsClientTest, DotAndDohAgainstUnbound) {
  if (!*unbound_) GTEST_SKIP() << "unbound is not installed";
  const auto& u = **unbound_;
  for (auto [net, port] : {std::pair{NetKind::DoT, u.dot_port}, std::pair{NetKind::DoH, u.doh_port}}) {
    auto client = DnsClient::create(options_for(net, port, "dns.skarn.test"));
    for (int i = 0; i < 3; ++i) {
      auto q = query_of("a.skarn.test");
      q.header.id = static_cast<uint16_t>(0x4242 + i);
      auto answer = sync_wait(ioc_, client->exchange(q));
      ASSERT_TRUE(answer.ok()) << client->id() << ": " << answer.error().display();
      EXPECT_EQ(answer->header.id, 0x4242 + i);
      EXPECT_EQ(answer->answer_addresses(), std::vector{asio::ip::make_address("10.9.8.7")});
    }
    // A name the certificate does not carry is refused.
    auto wrong = DnsClient::create(options_for(net, port, "other.skarn.test"));
    log::ScopedCapture quiet;
    auto refused = sync_wait(ioc_, wrong->exchange(query_of("a.skarn.test")));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().display().find("certificate"), std::string::npos) << refused.error().display();
  }
}

// unbound's certificate names only dns.skarn.test: a DoH server given by
// the address it is reached at is still taken (with a warning), as long as
// the chain checks out; DoT by address is not.
TEST_F(DnsClientTest, DohByAddressTakesACertificateWithoutThatAddress) {
  if (!*unbound_) GTEST_SKIP() << "unbound is not installed";
  const auto& u = **unbound_;
  const std::string skipped = "skipping TLS cert name verification for server name: 127.0.0.1";
  {
    log::ScopedCapture capture;
    auto client = DnsClient::create(options_for(NetKind::DoH, u.doh_port));
    auto answer = sync_wait(ioc_, client->exchange(query_of("a.skarn.test")));
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    EXPECT_EQ(answer->answer_addresses(), std::vector{asio::ip::make_address("10.9.8.7")});
    EXPECT_TRUE(capture->has(skipped));
  }
  struct Case {
    const char* what;
    NetKind net;
    uint16_t port;
    bool own_ca;  // false: roots of a CA that did not issue unbound's certificate
  };
  auto stranger = tls::testing::make_cert("Some Other CA", nullptr, -60, 86400, true);
  for (const Case& c : {Case{"DoT by address", NetKind::DoT, u.dot_port, true},
                        Case{"DoH by address, untrusted chain", NetKind::DoH, u.doh_port, false}}) {
    auto options = options_for(c.net, c.port);
    if (!c.own_ca) {
      auto material = tls::load_tls_material("doh", false, std::nullopt, std::nullopt, stranger.cert_pem);
      options.tls = tls::load_client_certificate(tls::load_ca_roots(material), std::nullopt, std::nullopt).value();
    }
    log::ScopedCapture capture;
    auto refused = sync_wait(ioc_, DnsClient::create(options)->exchange(query_of("a.skarn.test")));
    ASSERT_FALSE(refused.ok()) << c.what;
    EXPECT_NE(refused.error().display().find("certificate"), std::string::npos) << c.what << ": "
                                                                                  << refused.error().display();
    EXPECT_FALSE(capture->contains("skipping TLS cert name verification")) << c.what;
  }
}

TEST_F(DnsClientTest, DohOverHttp1WhenTheServerTakesNoH2) {
  if (!*unbound_) GTEST_SKIP() << "unbound is not installed";
  auto server = testing::Http1Doh::start(**unbound_);
  if (!server) GTEST_SKIP() << "python3-dnspython is not installed";
  auto client = DnsClient::create(options_for(NetKind::DoH, server->port, "dns.skarn.test"));
  for (int i = 0; i < 2; ++i) {  // the second request reuses the connection
    auto answer = sync_wait(ioc_, client->exchange(query_of("b.skarn.test", RecordType::TXT)));
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    EXPECT_EQ(std::get<wire::rdata::Txt>(answer->answers.at(0).data).strings.at(0),
              "POST /dns-query application/dns-message");
  }
}

TEST_F(DnsClientTest, RebuildRetriesAClosedPortThenFails) {
  uint16_t port = free_port();
  auto client = DnsClient::create(options_for(NetKind::Tcp, port));
  log::ScopedCapture capture(log::Level::Info);
  auto started = std::chrono::steady_clock::now();
  auto answer = sync_wait(ioc_, client->exchange(query_of("a.skarn.test")));
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer.ok());
  std::vector<std::string> warnings;
  for (const auto& line : capture->lines())
    if (line.level == log::Level::Warn) warnings.push_back(line.message);
  // The four of the rebuild, then the one that says the server now backs off.
  ASSERT_EQ(warnings.size(), 5u);
  std::string id = fmt::format("TCP#127.0.0.1:{}", port);
  EXPECT_TRUE(warnings[4].starts_with(id + ": cannot be reached (")) << warnings[4];
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(warnings[i - 1], fmt::format("{}: dns client rebuild attempt {}/4 failed: {}, retrying in 200ms", id, i,
                                           answer.error()));
  EXPECT_EQ(warnings[3], fmt::format("{}: dns client rebuild failed after 4 attempts: {}", id, answer.error()));
  EXPECT_GE(elapsed, std::chrono::milliseconds(600));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
}

TEST(UpstreamBackoff, RestsDoubleUpToTheLongestAndAnAnswerEndsThem) {
  using std::chrono::milliseconds;
  using Admission = UpstreamBackoff::Admission;
  UpstreamBackoff b;
  auto t = UpstreamBackoff::Clock::now();
  EXPECT_EQ(b.admit(t), Admission::Go);
  EXPECT_EQ(b.admit(t), Admission::Go);
  EXPECT_TRUE(b.failed(t, false));   // the first failure starts the rests: the one log line
  EXPECT_FALSE(b.failed(t, false));  // a query that shared that try counts no more
  std::vector<long> rests;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(b.admit(t), Admission::Rest);
    const auto next = b.retry_at();
    rests.push_back(std::chrono::duration_cast<milliseconds>(next - t).count());
    t = next;
    EXPECT_EQ(b.admit(t), Admission::Probe);
    EXPECT_EQ(b.admit(t), Admission::Wait) << "one try at a time, the others wait for it";
    EXPECT_FALSE(b.failed(t, false)) << "a query sent before the rest tells nothing new";
    EXPECT_EQ(b.admit(t), Admission::Wait);
    EXPECT_FALSE(b.failed(t, true));
  }
  EXPECT_EQ(rests, (std::vector<long>{500, 1000, 2000, 4000, 8000, 10000, 10000, 10000}));
  EXPECT_EQ(b.admit(t), Admission::Rest);
  t = b.retry_at();
  EXPECT_EQ(b.admit(t), Admission::Probe);
  b.settled();  // a try that ended with a bad answer: the next query may try
  EXPECT_EQ(b.admit(t), Admission::Probe);
  EXPECT_TRUE(b.answered());
  EXPECT_EQ(b.admit(t), Admission::Go);
  EXPECT_EQ(b.admit(t), Admission::Go);
  EXPECT_FALSE(b.answered());
}

// A server that cannot be reached rests between tries instead of being
// tried by every query: the queries meanwhile fail at once without reaching
// for it, one line says so, and once it is back a single try finds it.
TEST_F(DnsClientTest, AnUnreachableServerBacksOffUntilItAnswers) {
  uint16_t port = free_port();
  auto client = DnsClient::create(options_for(NetKind::Tcp, port));
  log::ScopedCapture capture(log::Level::Info);
  auto first = sync_wait(ioc_, client->exchange(query_of("a.skarn.test")));
  ASSERT_FALSE(first.ok());
  const std::string id = fmt::format("TCP#127.0.0.1:{}", port);
  auto resting = sync_wait(ioc_, client->exchange(query_of("a.skarn.test")));
  ASSERT_FALSE(resting.ok());
  EXPECT_EQ(resting.error().text(), id + " cannot be reached; backing off");

  auto responder = testing::TcpResponder::start(ioc_.get_executor(), port);
  int asked = 2;
  bool answered = false;
  sync_wait(ioc_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Far more queries than tries: one every 5 ms until one is answered.
    for (int i = 0; i < 12000 && !answered; ++i, ++asked) {
      answered = (co_await client->exchange(query_of("a.skarn.test"))).ok();
      asio::steady_timer t(ex, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }());
  ASSERT_TRUE(answered);
  EXPECT_GT(asked, 20);
  EXPECT_EQ(responder->connections(), 1) << "the server is tried once after its rest, not by every query";
  int rest_lines = 0;
  for (const auto& line : capture->lines()) rest_lines += line.message.starts_with(id + ": cannot be reached (");
  EXPECT_EQ(rest_lines, 1);
  EXPECT_TRUE(capture->has(id + ": answers again"));
}

// Over UDP nothing reports a closed port or a vanished host: a query that
// times out with no answer from the server meanwhile makes it back off too.
// How many datagrams wait unread on `socket` (reading them).
std::size_t datagrams_waiting(asio::ip::udp::socket& socket) {
  std::size_t datagrams = 0;
  std::array<char, 512> buffer;
  boost::system::error_code ec;
  socket.non_blocking(true);
  while (socket.receive(asio::buffer(buffer), 0, ec) > 0 || !ec) ++datagrams;
  return datagrams;
}

TEST_F(DnsClientTest, ASilentUdpServerBacksOffAfterATimeOut) {
  asio::ip::udp::socket silent(ioc_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto client = DnsClient::create(options_for(NetKind::Udp, silent.local_endpoint().port()));
  log::ScopedCapture capture(log::Level::Info);
  auto first = sync_wait(ioc_, client->exchange(query_of("a.skarn.test")));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "DNS request timed out");
  for (int i = 0; i < 20; ++i) {
    auto resting = sync_wait(ioc_, client->exchange(query_of("a.skarn.test")));
    ASSERT_FALSE(resting.ok());
    EXPECT_NE(resting.error().text().find("backing off"), std::string::npos) << resting.error().text();
  }
  EXPECT_EQ(datagrams_waiting(silent), 1u) << "only the first query reached the server";
}

// Runs `count` queries at once; their outcomes in the order they ended.
std::shared_ptr<std::vector<Result<Message>>> ask_at_once(asio::io_context& ioc, std::shared_ptr<DnsClient> client,
                                                          int count) {
  auto ended = std::make_shared<std::vector<Result<Message>>>();
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(ioc, [client, ended, i]() -> asio::awaitable<void> {
      const auto query = query_of(fmt::format("n{}.skarn.test", i));
      auto answer = co_await client->exchange(query);
      ended->push_back(std::move(answer));
    }, asio::detached);
  }
  return ended;
}

// A silent UDP server whose first query has timed out, so that it rests
// until `rest_over`.
struct RestingUdpServer {
  std::shared_ptr<testing::UdpResponder> server;
  std::shared_ptr<DnsClient> client;
  std::chrono::steady_clock::time_point rest_over;
};
RestingUdpServer resting_udp_server(asio::io_context& ioc) {
  RestingUdpServer r;
  r.server = testing::UdpResponder::start(ioc.get_executor());
  r.server->silent = true;
  r.client = DnsClient::create(options_for(NetKind::Udp, r.server->port()));
  auto first = sync_wait(ioc, r.client->exchange(query_of("a.skarn.test")));
  EXPECT_FALSE(first.ok());
  r.rest_over = std::chrono::steady_clock::now() + UpstreamBackoff::kFirst;
  return r;
}

// A server that failed to answer is in doubt once its rest is over: one
// query tries it and the others wait for that try instead of failing at
// once. When it answers, so are they all.
TEST_F(DnsClientTest, QueriesWaitForTheOneThatTriesAServerInDoubt) {
  log::ScopedCapture capture(log::Level::Info);
  auto doubted = resting_udp_server(ioc_);
  auto& server = doubted.server;
  auto& client = doubted.client;
  const auto rest_over = doubted.rest_over;
  auto resting = sync_wait(ioc_, client->exchange(query_of("a.skarn.test")));
  ASSERT_FALSE(resting.ok());
  EXPECT_NE(resting.error().text().find("cannot be reached; backing off"), std::string::npos) << resting.error().text();

  server->silent = false;
  server->delay_ms = 300;
  std::shared_ptr<std::vector<Result<Message>>> ended;
  sync_wait(ioc_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await poll_until([&] { return std::chrono::steady_clock::now() > rest_over; }));
    ended = ask_at_once(ioc_, client, 21);
    EXPECT_TRUE(co_await poll_until([&] { return ended->size() == 21; }));
  }());
  for (const auto& answer : *ended) EXPECT_TRUE(answer.ok()) << answer.error().display();
  EXPECT_EQ(server->queries(), 22) << "the lost first query, the probe, then the 20 that waited for it";
  EXPECT_TRUE(capture->has(fmt::format("UDP#127.0.0.1:{}: answers again", server->port())));
}

// The try of a server in doubt fails: the queries that waited for it end
// then, backing off, without having been sent.
TEST_F(DnsClientTest, QueriesThatWaitedForAFailedTryBackOff) {
  auto doubted = resting_udp_server(ioc_);
  auto& server = doubted.server;
  auto& client = doubted.client;
  const auto rest_over = doubted.rest_over;
  std::shared_ptr<std::vector<Result<Message>>> probe, waited;
  sync_wait(ioc_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await poll_until([&] { return std::chrono::steady_clock::now() > rest_over; }));
    // The others come once the probe is on its way, so their own deadlines
    // end after its: asked in the same instant, a loaded machine may end
    // either first.
    probe = ask_at_once(ioc_, client, 1);
    EXPECT_TRUE(co_await poll_until([&] { return server->queries() == 2; }, 20000));
    waited = ask_at_once(ioc_, client, 5);
    EXPECT_TRUE(co_await poll_until([&] { return probe->size() == 1 && waited->size() == 5; }, 20000));
  }());
  ASSERT_EQ(probe->size(), 1u);
  ASSERT_FALSE(probe->front().ok());
  EXPECT_EQ(probe->front().error().text(), "DNS request timed out");
  ASSERT_EQ(waited->size(), 5u);
  for (const auto& answer : *waited) {
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().text().find("cannot be reached; backing off"), std::string::npos)
        << answer.error().text();
  }
  EXPECT_EQ(server->queries(), 2) << "the first query and the probe reached the server";
}

// A dead nameserver asked 200 times a second is tried well under once a
// second once its first query has timed out.
TEST_F(DnsClientTest, ADeadUdpServerIsTriedUnderOnceASecond) {
  auto server = testing::UdpResponder::start(ioc_.get_executor());
  server->silent = true;
  auto client = DnsClient::create(options_for(NetKind::Udp, server->port()));
  int asked = 0;
  int tries_before = 0;
  sync_wait(ioc_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto started = std::chrono::steady_clock::now();
    const auto counted_from = started + kRequestTimeout + std::chrono::seconds(1);
    const auto until = counted_from + std::chrono::seconds(8);
    for (auto now = started; now < until; now = std::chrono::steady_clock::now()) {
      if (tries_before == 0 && now >= counted_from) tries_before = server->queries();
      asio::co_spawn(ex, [client]() -> asio::awaitable<void> { (void)co_await client->exchange(query_of("a.skarn.test")); },
                     asio::detached);
      ++asked;
      asio::steady_timer t(ex, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }());
  const int tries = server->queries() - tries_before;
  RecordProperty("asked", asked);
  RecordProperty("tries_before", tries_before);
  RecordProperty("tries_after_first_timeout", tries);
  EXPECT_GT(asked, 1000);
  EXPECT_LT(tries, 8) << "tries in the 8 s after the first time-out";
}

TEST_F(DnsClientTest, ResetDuringRebuildFailsThatQueryOnly) {
  uint16_t port = free_port();
  auto client = DnsClient::create(options_for(NetKind::Tcp, port));
  log::ScopedCapture capture(log::Level::Info);
  std::optional<Result<Message>> first;
  asio::co_spawn(ioc_, [&]() -> asio::awaitable<void> { first = co_await client->exchange(query_of("a.test")); },
                 asio::detached);
  std::shared_ptr<testing::TcpResponder> responder;
  sync_wait(ioc_, [&]() -> asio::awaitable<void> {
    // While the rebuild waits after its first failed attempt, the server
    // comes up and the network is reset: the next attempt connects, but
    // for the old network.
    EXPECT_TRUE(co_await poll_until([&] { return capture->contains("attempt 1/4 failed"); }));
    responder = testing::TcpResponder::start(ioc_.get_executor(), port);
    co_await client->reset();
    EXPECT_TRUE(co_await poll_until([&] { return first.has_value(); }));
  }());
  ASSERT_FALSE(first->ok());
  EXPECT_EQ(first->error().text(), "DNS network generation changed during rebuild");
  EXPECT_TRUE(capture->has(fmt::format("TCP#127.0.0.1:{}: dns client rebuild succeeded on attempt 2/4", port)));
  auto next = sync_wait(ioc_, client->exchange(query_of("a.test")));
  ASSERT_TRUE(next.ok()) << next.error().display();
  EXPECT_EQ(responder->connections(), 2);
}

TEST_F(DnsClientTest, ConcurrentQueriesShareOneConnection) {
  auto responder = testing::TcpResponder::start(ioc_.get_executor());
  responder->delay_ms = 20;
  auto client = DnsClient::create(options_for(NetKind::Tcp, responder->port()));
  int answered = 0;
  sync_wait(ioc_, [&]() -> asio::awaitable<void> {
    // A burst of first queries on a client that is not connected yet.
    for (int i = 0; i < 20; ++i) {
      asio::co_spawn(ioc_, [&, i]() -> asio::awaitable<void> {
        auto q = query_of(fmt::format("n{}.test", i));
        q.header.id = 7;  // the same id for all: the connection keeps them apart
        auto a = co_await client->exchange(q);
        if (a.ok() && a->header.id == 7 && a->questions == q.questions) ++answered;
      }, asio::detached);
    }
    EXPECT_TRUE(co_await poll_until([&] { return answered == 20; }));
  }());
  EXPECT_EQ(responder->connections(), 1);
  EXPECT_EQ(responder->queries(), 20);
}

TEST_F(DnsClientTest, ServerClosingAKeptConnection) {
  auto responder = testing::TcpResponder::start(ioc_.get_executor());
  responder->close_after = 1;
  auto client = DnsClient::create(options_for(NetKind::Tcp, responder->port()));
  for (int i = 0; i < 3; ++i) {
    auto answer = sync_wait(ioc_, client->exchange(query_of("again.test")));
    ASSERT_TRUE(answer.ok()) << i << ": " << answer.error().display();
  }
  EXPECT_EQ(responder->connections(), 3);
}

TEST_F(DnsClientTest, SilentServerTimesOut) {
  auto responder = testing::TcpResponder::start(ioc_.get_executor());
  responder->silent = true;
  auto client = DnsClient::create(options_for(NetKind::Tcp, responder->port()));
  auto answer = sync_wait(ioc_, client->exchange(query_of("quiet.test")));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(), "DNS request timed out");
}

TEST_F(DnsClientTest, ClientSubnetAsTheUpstreamSeesIt) {
  auto recorder = testing::EcsRecorder::start();
  if (!recorder) GTEST_SKIP() << "python3-dnspython is not installed";
  auto seen = [&](ClientSubnetSetting ecs, Message q) {
    auto o = options_for(NetKind::Udp, recorder->port);
    o.ecs = ecs;
    auto answer = sync_wait(ioc_, DnsClient::create(o)->exchange(std::move(q)));
    EXPECT_TRUE(answer.ok()) << answer.error().display();
    if (!answer.ok() || answer->answers.empty()) return std::string("no answer");
    return std::get<wire::rdata::Txt>(answer->answers[0].data).strings.at(0);
  };
  auto v4 = config::parse_ip_net("192.168.1.77/24").value();
  auto v6 = config::parse_ip_net("2001:db8:1234::1/48").value();
  EXPECT_EQ(seen({v4, std::nullopt}, query_of("a.test")), "192.168.1.0/24/0");
  EXPECT_EQ(seen({v4, v6}, query_of("a.test", RecordType::AAAA)), "2001:db8:1234::/48/0");
  EXPECT_EQ(seen({std::nullopt, v6}, query_of("a.test")), "2001:db8:1234::/48/0");
  auto carrying = query_of("a.test");
  carrying.edns = wire::Edns{};
  carrying.edns->options.push_back(wire::ClientSubnet::for_network(asio::ip::make_address("10.0.0.0"), 8).encode());
  EXPECT_EQ(seen({v4, std::nullopt}, carrying), "10.0.0.0/8/0");
  EXPECT_EQ(seen({std::nullopt, std::nullopt}, query_of("a.test")), "none");
}

}  // namespace
}  // namespace skarn::dns
