/*
 * Runs the direct outbound's stream and datagram paths against real loopback sockets, with names
 * answered from an in-memory table instead of a DNS server. Each test builds its own io_context,
 * binds its peers to port 0 so the system picks a free port, and hands a coroutine to sync_wait,
 * which returns its result to the test body. Echo peers are spawned on the same io_context, so
 * they make progress only while that coroutine is being run.
 */
#include "skarn-lib/proxy/direct/direct_handler.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <map>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/direct/direct_connector.h"
#include "skarn-lib/proxy/direct/direct_datagram.h"

namespace skarn::proxy::direct {
namespace {

namespace ip = asio::ip;

// Answers from a table; a missing family is an error with its own text.
class TableResolver final : public dns::DnsResolver {
 public:
  std::map<std::string, ip::address_v4> v4;
  std::map<std::string, ip::address_v6> v6;
  // Each flag turns its family's lookup into an error. A host that is simply not in the table
  // gives an empty optional instead, and resolve() ignores both flags.
  bool fail_v4 = false, fail_v6 = false;

  asio::awaitable<Result<std::optional<ip::address>>> resolve(std::string host, bool) override {
    if (auto it = v4.find(host); it != v4.end()) co_return std::optional<ip::address>(it->second);
    if (auto it = v6.find(host); it != v6.end()) co_return std::optional<ip::address>(it->second);
    co_return std::optional<ip::address>();
  }
  asio::awaitable<Result<std::optional<ip::address_v4>>> resolve_v4(std::string host, bool) override {
    if (fail_v4) co_return SkarnError::dns("v4 lookup failed");
    auto it = v4.find(host);
    co_return it == v4.end() ? std::nullopt : std::optional(it->second);
  }
  asio::awaitable<Result<std::optional<ip::address_v6>>> resolve_v6(std::string host, bool) override {
    if (fail_v6) co_return SkarnError::dns("v6 lookup failed");
    auto it = v6.find(host);
    co_return it == v6.end() ? std::nullopt : std::optional(it->second);
  }
};

// The parse result is dereferenced unchecked, so pass only hosts that try_from_host_port accepts.
session::Session to(std::string host, std::uint16_t port) {
  session::Session s;
  s.destination = *session::SocksAddr::try_from_host_port(std::move(host), port);
  return s;
}

// The system picks the port, which is read while the acceptor is still open. A later connect is
// refused as long as nobody else takes the port in between.
std::uint16_t closed_port(asio::io_context& ioc) {
  ip::tcp::acceptor a(ioc, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();  // closed again when `a` goes
}

// Opening a v6 socket can succeed on a machine that has no ::1 address, so the bind is tried too.
// It is skipped after a failed open, which keeps the first error in `ec`.
bool has_ipv6_loopback(asio::io_context& ioc) {
  boost::system::error_code ec;
  ip::tcp::acceptor a(ioc);
  a.open(ip::tcp::v6(), ec);
  if (!ec) a.bind(ip::tcp::endpoint(ip::make_address("::1"), 0), ec);
  return !ec;
}

TEST(DirectStream, ConnectsToALiteralAndChainsDirect) {
  asio::io_context ioc;
  // Nothing calls accept: the acceptor is already listening, and the kernel completes the
  // handshake into its backlog, which is enough for the connect to succeed.
  ip::tcp::acceptor listener(ioc, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  auto resolver = std::make_shared<TableResolver>();
  // The temporary handler lives until the end of this full expression, so it outlasts the
  // coroutine that sync_wait runs.
  auto r = runtime::sync_wait(ioc, DirectHandler().connect_stream(
                                       to("127.0.0.1", listener.local_endpoint().port()), resolver));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ((*r)->chain()->names(), std::vector<std::string>{"DIRECT"});
}

TEST(DirectStream, IPv6StartsAfterTheDelayWhenIPv4Fails) {
  asio::io_context ioc;
  if (!has_ipv6_loopback(ioc)) GTEST_SKIP() << "no IPv6 loopback";
  ip::tcp::acceptor v6(ioc, ip::tcp::endpoint(ip::make_address("::1"), 0));
  const auto port = v6.local_endpoint().port();
  // The same port on IPv4 loopback is (almost surely) closed: a fast refusal.
  auto resolver = std::make_shared<TableResolver>();
  resolver->v4["both.test"] = ip::make_address_v4("127.0.0.1");
  resolver->v6["both.test"] = ip::make_address_v6("::1");
  const auto start = std::chrono::steady_clock::now();
  auto r = runtime::sync_wait(ioc, DirectHandler().connect_stream(to("both.test", port), resolver));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().display();
  // The IPv4 refusal arrives almost at once, so a success before 240 ms would mean the IPv6
  // attempt had not waited out its start delay. There is no upper bound, so a slow machine does
  // not fail the test.
  EXPECT_GE(took, std::chrono::milliseconds(240));
}

TEST(DirectStream, ResolutionFailures) {
  asio::io_context ioc;
  auto resolver = std::make_shared<TableResolver>();
  // With both families failing, the two texts are joined by "; ", IPv4 first.
  resolver->fail_v4 = resolver->fail_v6 = true;
  auto r = runtime::sync_wait(ioc, DirectHandler().connect_stream(to("x.test", 80), resolver));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "dns error: v4 lookup failed; dns error: v6 lookup failed");

  // Now both lookups succeed but find nothing, which has to give a different error from a failed
  // lookup.
  resolver->fail_v4 = resolver->fail_v6 = false;
  r = runtime::sync_wait(ioc, DirectHandler().connect_stream(to("x.test", 80), resolver));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no dns result");

  // Every attempt refused: the last error.
  resolver->v4["x.test"] = ip::make_address_v4("127.0.0.1");
  r = runtime::sync_wait(ioc, DirectHandler().connect_stream(to("x.test", closed_port(ioc)), resolver));
  ASSERT_FALSE(r);
  // Comparing whole error codes checks the category as well as the number.
  EXPECT_EQ(r.error().io_code(), std::error_code(ECONNREFUSED, std::system_category()));
}

// A UDP echo peer on loopback.
asio::awaitable<void> echo(ip::udp::socket& s, int packets) {
  std::array<char, 2048> buf;
  // The coroutine ends after `packets` answers. It holds the socket by reference, so the socket
  // must outlive the loop.
  for (int i = 0; i < packets; ++i) {
    ip::udp::endpoint from;
    auto n = co_await s.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    co_await s.async_send_to(asio::buffer(buf.data(), n), from, asio::use_awaitable);
  }
}

TEST(DirectDatagram, AnswersThroughADomainCarryTheDomain) {
  asio::io_context ioc;
  ip::udp::socket peer(ioc, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const auto port = peer.local_endpoint().port();
  auto resolver = std::make_shared<TableResolver>();
  resolver->v4["echo.test"] = ip::make_address_v4("127.0.0.1");
  // Three answers are needed, for "ping", "pong" and "again". The "x" sent to none.test has no
  // address to go to and never reaches the peer.
  asio::co_spawn(ioc, echo(peer, 3), asio::detached);

  // The captures live in the closure, not in the coroutine frame, so `run` has to stay in scope
  // until sync_wait returns.
  auto run = [&]() -> asio::awaitable<void> {
    // A loopback destination keeps the sockets off the outbound interface.
    auto dg = co_await DirectHandler().connect_datagram(to("127.0.0.1", port), resolver);
    // The ASSERT macros leave by a plain return, which a coroutine does not allow; hence EXPECT
    // followed by co_return.
    EXPECT_TRUE(dg);
    if (!dg) co_return;
    auto& d = **dg;
    std::array<char, 64> buf;
    session::SocksAddr from;
    auto sent = co_await d.send_to(asio::buffer("ping", 4), *session::SocksAddr::try_from_host_port("echo.test", port));
    EXPECT_TRUE(sent.ok());
    auto got = co_await d.recv_from(asio::buffer(buf), from);
    EXPECT_EQ(got.n, 4u);
    EXPECT_EQ(from.to_string(), fmt::format("echo.test:{}", port));

    // Sent to the raw address: the raw address comes back.
    sent = co_await d.send_to(asio::buffer("pong", 4), session::SocketAddr(ip::make_address("127.0.0.1"), port));
    got = co_await d.recv_from(asio::buffer(buf), from);
    // Both sends reached the same endpoint, so the later one decides: the raw send has replaced
    // the domain remembered for it.
    EXPECT_EQ(from.to_string(), fmt::format("127.0.0.1:{}", port));

    // An unresolvable domain fails that send only.
    sent = co_await d.send_to(asio::buffer("x", 1), *session::SocksAddr::try_from_host_port("none.test", port));
    EXPECT_EQ(sent.ec, asio::error::host_not_found);
    // The same datagram must still send and receive after the failed lookup.
    sent = co_await d.send_to(asio::buffer("again", 5), session::SocketAddr(ip::make_address("127.0.0.1"), port));
    EXPECT_TRUE(sent.ok());
    got = co_await d.recv_from(asio::buffer(buf), from);
    EXPECT_EQ(got.n, 5u);
  };
  runtime::sync_wait(ioc, run());
}

TEST(DirectDatagram, WithoutAnIPv6SocketOnlyIPv6SendsFail) {
  asio::io_context ioc;
  ip::udp::socket peer(ioc, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const auto port = peer.local_endpoint().port();
  // One answer is enough, because the send to ::1 fails before anything reaches the peer.
  asio::co_spawn(ioc, echo(peer, 1), asio::detached);
  // The nullopt stands where the IPv6 socket would go, so the test does not depend on whether the
  // machine has IPv6.
  DirectDatagram d(ip::udp::socket(ioc, ip::udp::endpoint(ip::address_v4::any(), 0)), std::nullopt,
                   std::make_shared<TableResolver>());
  runtime::sync_wait(ioc, [&]() -> asio::awaitable<void> {
    auto sent = co_await d.send_to(asio::buffer("x", 1), session::SocketAddr(ip::make_address("::1"), port));
    EXPECT_EQ(sent.ec.value(), EADDRNOTAVAIL);
    sent = co_await d.send_to(asio::buffer("ok", 2), session::SocketAddr(ip::make_address("127.0.0.1"), port));
    EXPECT_TRUE(sent.ok());
    std::array<char, 8> buf;
    session::SocksAddr from;
    auto got = co_await d.recv_from(asio::buffer(buf), from);
    EXPECT_EQ(got.n, 2u);
  }());
}

TEST(DirectDatagram, DomainSourcesLastSixtySecondsAfterTheLastSend) {
  asio::io_context ioc;
  ip::udp::socket peer(ioc, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  // A second destination whose packets are never read. Sending to it triggers a sweep without
  // touching the entry for `peer`, which a raw send to `peer` would replace.
  ip::udp::socket other(ioc, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const auto port = peer.local_endpoint().port();
  auto resolver = std::make_shared<TableResolver>();
  resolver->v4["echo.test"] = ip::make_address_v4("127.0.0.1");
  DirectDatagram::Clock::time_point now{};
  now += std::chrono::hours(1);
  // The clock lambda reads `now` by reference, so advancing the variable moves the datagram's time
  // without any sleeping. `now` is declared first and therefore outlives `d`.
  DirectDatagram d(ip::udp::socket(ioc, ip::udp::endpoint(ip::address_v4::any(), 0)), std::nullopt,
                   resolver, [&] { return now; });
  const auto domain = *session::SocksAddr::try_from_host_port("echo.test", port);
  const session::SocksAddr elsewhere(other.local_endpoint());
  runtime::sync_wait(ioc, [&]() -> asio::awaitable<void> {
    std::array<char, 8> buf;
    session::SocksAddr from;
    ip::udp::endpoint relay;
    co_await d.send_to(asio::buffer("a", 1), domain);
    // The peer receives by hand to learn `relay`, the endpoint its later answers must be sent to.
    co_await peer.async_receive_from(asio::buffer(buf), relay, asio::use_awaitable);
    // Another send 59 s later sweeps nothing: answers still carry the domain.
    now += std::chrono::seconds(59);
    co_await d.send_to(asio::buffer("z", 1), elsewhere);
    co_await peer.async_send_to(asio::buffer("b", 1), relay, asio::use_awaitable);
    co_await d.recv_from(asio::buffer(buf), from);
    EXPECT_EQ(from, domain);
    // A send 60 s after the last one to the domain sweeps its entry.
    now += std::chrono::seconds(1);
    // The domain was last used at 0 s and the clock now reads 60 s, so the limit itself already
    // counts as expired. Neither the send to `elsewhere` nor the answer received at 59 s extended
    // the entry.
    co_await d.send_to(asio::buffer("z", 1), elsewhere);
    co_await peer.async_send_to(asio::buffer("c", 1), relay, asio::use_awaitable);
    co_await d.recv_from(asio::buffer(buf), from);
    EXPECT_EQ(from.to_string(), fmt::format("127.0.0.1:{}", port));
  }());
}

TEST(DirectConnectorTest, ResolvesAndDials) {
  asio::io_context ioc;
  ip::tcp::acceptor listener(ioc, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  auto resolver = std::make_shared<TableResolver>();
  resolver->v4["srv.test"] = ip::make_address_v4("127.0.0.1");
  auto r = runtime::sync_wait(ioc, DirectConnector::shared()->connect_stream(
                                       resolver, "srv.test", listener.local_endpoint().port(), std::nullopt));
  EXPECT_TRUE(r);
  // The port does not matter here: the lookup finds nothing, so no connection is attempted.
  r = runtime::sync_wait(ioc, DirectConnector::shared()->connect_stream(resolver, "none.test", 1, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "no dns result");
}

}  // namespace
}  // namespace skarn::proxy::direct
