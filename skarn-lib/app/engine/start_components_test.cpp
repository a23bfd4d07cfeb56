#include "skarn-lib/app/engine/start_components.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>

#include "skarn-lib/app/dns/testing/dns_peers.h"
#include "skarn-lib/app/engine/testing_listener.h"
#include "skarn-lib/common/encoding/base64.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/config/load_config.h"
#include "skarn-lib/proxy/loopback_pair.h"
#include "skarn-lib/proxy/socket_stream.h"
#include "skarn-lib/proxy/net/default_interface.h"
#include "skarn-lib/proxy/shadowsocks/shadowsocks_outbound.h"
#include "skarn-lib/proxy/testing/echo_server.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::app::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace t = proxy::testing;
using runtime::sync_wait;

// One component set built on the test's own loop, stopped at the end.
class StartComponentsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (components_) sync_wait(ioc_, stop_components(*components_));
    components_.reset();
  }

  Result<RuntimeComponents> start(const std::string& text, bool flow_only = false) {
    auto config = config::load_config(config::ConfigSource::text(text));
    if (!config) return std::move(config).error();
    auto built =
        sync_wait(ioc_, start_components(std::move(config).value(), dir_.path(), token_, {}, nullptr, flow_only));
    if (built) components_ = *built;
    return built;
  }

  asio::io_context ioc_;
  t::TempDir dir_;
  runtime::CancellationToken token_;
  std::optional<RuntimeComponents> components_;
};

// microsocks connects from 127.0.0.2, so the nameserver sees which way each
// query came.
struct Socks {
  std::uint16_t port = 0;
  t::ChildProcess process;
  static std::optional<Socks> start() {
    auto program = t::find_program("microsocks");
    if (!program) return std::nullopt;
    std::optional<Socks> s(std::in_place);
    s->port = t::free_port();
    s->process = t::ChildProcess({*program, "-i", "127.0.0.1", "-p", std::to_string(s->port), "-b", "127.0.0.2"});
    if (!t::wait_for_tcp(s->port)) return std::nullopt;
    return s;
  }
};

// With "respect-rules" the nameserver's queries follow the rule that sends
// its address to the SOCKS5 proxy; without it they go straight.
TEST_F(StartComponentsTest, RespectRulesSendsTheNameserverThroughTheRulesOutbound) {
  auto socks = Socks::start();
  if (!socks) GTEST_SKIP() << "microsocks is not installed";
  for (bool respect : {true, false}) {
    SCOPED_TRACE(respect);
    auto nameserver = dns::testing::TcpResponder::start(ioc_.get_executor());
    auto text = fmt::format(
        "log-level: debug\n"
        "proxies:\n  - {{name: socks, type: socks5, server: 127.0.0.1, port: {}}}\n"
        "dns:\n  enable: true\n  respect-rules: {}\n  nameserver: [tcp://127.0.0.1:{}]\n"
        "rules:\n  - IP-CIDR,127.0.0.1/32,socks\n  - MATCH,DIRECT\n",
        socks->port, respect, nameserver->port());
    auto started = start(text);
    ASSERT_TRUE(started) << started.error().display();
    auto answer = sync_wait(ioc_, started->resolver->resolve("a.skarn.test", false));
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    ASSERT_TRUE(*answer);
    EXPECT_EQ(answer->value().to_string(), "10.0.0.1");
    ASSERT_FALSE(nameserver->peers().empty());
    for (const auto& peer : nameserver->peers()) EXPECT_EQ(peer, respect ? "127.0.0.2" : "127.0.0.1");
    sync_wait(ioc_, stop_components(*components_));
    components_.reset();
    nameserver->close();
  }
}

// A start-up download that names a proxy leaves through it, and the log
// says so; here the server answers only the proxy.
// The flow engine cannot report a proxy left out later: its start names the
// first one whose handler could not be built, after those that were; the
// packet engine starts without it.
TEST_F(StartComponentsTest, AFlowOnlyStartNamesTheFirstProxyThatWasNotBuilt) {
  const std::string text =
      "proxies:\n"
      "  - {name: ss, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: p}\n"
      "  - {name: tr, type: trojan, server: 127.0.0.1, port: 443, password: p, network: h2}\n"
      "  - {name: tr2, type: trojan, server: 127.0.0.1, port: 443, password: p, network: h2}\n"
      "rules:\n  - MATCH,DIRECT\n";
  auto flow = start(text, true);
  ASSERT_FALSE(flow);
  EXPECT_EQ(flow.error().display(), "invalid config: outbound `tr` could not be initialized");
  auto packet = start(text);
  ASSERT_TRUE(packet) << packet.error().display();
  EXPECT_TRUE(packet->outbound_manager->get_outbound("ss"));
  EXPECT_FALSE(packet->outbound_manager->get_outbound("tr"));
}

// A connection that reaches the dispatcher of a stopped set (the engine
// stopped, or a reload replaced the set) goes nowhere, whatever its rule
// names: nothing connects to the destination, and the client hears the end.
TEST_F(StartComponentsTest, AConnectionAfterTheStopIsRefusedWhateverItsRule) {
  asio::ip::tcp::acceptor destination(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
  destination.non_blocking(true);
  const auto port = destination.local_endpoint().port();
  auto started = start(
      "proxies:\n"
      "  - {name: ss, type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: p}\n"
      "rules:\n  - DOMAIN,refused.test,REJECT\n  - DOMAIN,proxied.test,ss\n  - MATCH,DIRECT\n");
  ASSERT_TRUE(started) << started.error().display();
  auto dispatcher = started->dispatcher;
  sync_wait(ioc_, stop_components(*components_));
  components_.reset();
  for (const std::string host : {"refused.test", "proxied.test", "127.0.0.1"}) {
    session::Session s;
    s.kind = session::Type::Socks5;
    s.source = session::SocketAddr(asio::ip::make_address("127.0.0.1"), 50000);
    s.destination = *session::SocksAddr::try_from_host_port(host, port);
    log::ScopedCapture cap;
    auto [client, server] = proxy::loopback_tcp_pair(ioc_);
    asio::co_spawn(ioc_, dispatcher->dispatch_stream(s, std::make_unique<proxy::SocketStream>(std::move(server))),
                   asio::detached);
    std::array<char, 1> byte{};
    auto [ec, n] = sync_wait(ioc_, client.async_read_some(asio::buffer(byte), asio::as_tuple(asio::use_awaitable)));
    EXPECT_EQ(ec, asio::error::eof) << host;
    boost::system::error_code accepted;
    auto peer = destination.accept(accepted);
    EXPECT_TRUE(accepted) << host << " reached the destination";
    EXPECT_TRUE(cap.sink().contains(": the outbounds have shut down")) << host;
  }
}

TEST_F(StartComponentsTest, AStartUpDownloadNamingAProxyLeavesThroughIt) {
  auto socks = Socks::start();
  if (!socks) GTEST_SKIP() << "microsocks is not installed";
  const auto guarded = t::free_port();
  auto nginx = t::Nginx::start(fmt::format(
      " server {{ listen 127.0.0.1:{}; root {{dir}}/www; allow 127.0.0.2; deny all; }}\n", guarded));
  if (!nginx) GTEST_SKIP() << "nginx is not installed";
  ASSERT_TRUE(t::wait_for_tcp(guarded));
  nginx->dir.write("www/geosite.dat", "");  // an empty list decodes
  const auto address = fmt::format("http://127.0.0.1:{}/geosite.dat", guarded);
  const auto head = fmt::format(
      "log-level: debug\nproxies:\n  - {{name: socks, type: socks5, server: 127.0.0.1, port: {}}}\n"
      "geosite: geosite.dat\n",
      socks->port);

  auto direct = start(head + "geosite-download-url: " + address + "\n");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().display(), "invalid config: geosite download failed: data download failed: 403 Forbidden");

  log::ScopedCapture cap;
  auto proxied = start(head + "geosite-download-url: " + address + "#_skarn_outbound=socks\n");
  ASSERT_TRUE(proxied) << proxied.error().display();
  EXPECT_TRUE(cap.sink().has("downloaded " + address + " through socks"));
}

// The tun section's socket mark is the process's from a start with tun on.
TEST_F(StartComponentsTest, ATunStartStoresItsSocketMark) {
  log::ScopedCapture cap(log::Level::Trace);
  auto started = start("tun:\n  enable: true\n  so-mark: 4242\n");
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(net::tun_so_mark(), std::optional<std::uint32_t>(4242));
  EXPECT_TRUE(cap.sink().contains(", tun somark: Some(4242)"));
  sync_wait(ioc_, stop_components(*components_));
  components_.reset();
  // A start without tun leaves it as it was.
  ASSERT_TRUE(start("routing-mark: 7\n"));
  EXPECT_EQ(net::tun_so_mark(), std::optional<std::uint32_t>(4242));
  sync_wait(ioc_, stop_components(*components_));
  components_.reset();
  ASSERT_TRUE(start("routing-mark: 7\ntun:\n  enable: true\n"));
  EXPECT_EQ(net::tun_so_mark(), std::optional<std::uint32_t>(7));
}

std::string key_of(std::uint8_t fill) { return encoding::encode_base64(std::vector<std::uint8_t>(16, fill)); }

std::string provider_file(std::uint16_t port, const std::vector<std::pair<std::string, std::uint8_t>>& users) {
  std::string text = fmt::format(
      "listeners:\n  - name: ss-in\n    type: shadowsocks\n    listen: 127.0.0.1\n    port: {}\n"
      "    cipher: 2022-blake3-aes-128-gcm\n    password: \"{}\"\n    users:\n",
      port, key_of(1));
  for (const auto& [name, fill] : users) text += fmt::format("      - {{name: {}, password: \"{}\"}}\n", name, key_of(fill));
  return text;
}

// A user's Shadowsocks client of the provider's listener.
proxy::AnyOutboundHandler client_of(std::uint16_t port, std::uint8_t user) {
  proxy::shadowsocks::HandlerOptions o;
  o.name = "ss-out";
  o.server = "127.0.0.1";
  o.port = port;
  o.cipher = "2022-blake3-aes-128-gcm";
  o.password = key_of(1) + ":" + key_of(user);
  return proxy::shadowsocks::ShadowsocksHandler::create(o);
}

// One echo over the stream: what came back, empty when the listener
// refused it (closed, or said nothing within the bound).
asio::awaitable<std::string> echo_once(proxy::ProxyStream& stream, std::string text) {
  using namespace asio::experimental::awaitable_operators;
  auto exchange = [&stream, text]() -> asio::awaitable<std::string> {
    auto written = co_await proxy::write_all(stream, asio::buffer(text));
    if (!written.ok()) co_return std::string();
    std::string back(text.size(), '\0');
    auto read = co_await proxy::read_exact(stream, asio::buffer(back));
    if (!read.ok()) co_return std::string();
    co_return back;
  };
  asio::steady_timer bound(co_await asio::this_coro::executor, std::chrono::seconds(10));
  auto raced = co_await (exchange() || bound.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::string();
  co_return std::get<0>(raced);
}

asio::awaitable<proxy::ProxyStreamPtr> connect_echo(proxy::AnyOutboundHandler handler, std::uint16_t echo) {
  session::Session s;
  s.destination = session::SocksAddr(session::SocketAddr(asio::ip::address_v4::loopback(), echo));
  auto connected = co_await handler->connect_stream(s, t::SystemResolver::shared());
  if (!connected.ok()) co_return nullptr;
  co_return proxy::ProxyStreamPtr(std::move(connected).value());
}

// An inbound provider read again at its interval: a user added to the file
// is let in by the running listener, a removed one is refused, and the
// connection the removed one had established is closed with her access.
TEST_F(StartComponentsTest, AnInboundProviderRefreshUpdatesTheRunningListenersUsers) {
  const auto port = t::free_port();
  dir_.write("users.yaml", provider_file(port, {{"alice", 2}}));
  auto started = start(
      "log-level: debug\nrules:\n  - MATCH,DIRECT\n"
      "inbound-providers:\n  p:\n    type: file\n    path: users.yaml\n    interval: 1\n");
  ASSERT_TRUE(started) << started.error().display();
  start_services(*started, ioc_.get_executor());
  const auto echo = t::start_tcp_echo(ioc_);
  auto run_until = [this](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < until) ioc_.run_one_for(std::chrono::milliseconds(50));
    return done();
  };
  ASSERT_TRUE(run_until([port] { return app::testing::port_open(port); }));

  auto alice = sync_wait(ioc_, connect_echo(client_of(port, 2), echo));
  ASSERT_TRUE(alice);
  EXPECT_EQ(sync_wait(ioc_, echo_once(*alice, "alice-1")), "alice-1");
  auto bob_early = sync_wait(ioc_, connect_echo(client_of(port, 3), echo));
  EXPECT_TRUE(!bob_early || sync_wait(ioc_, echo_once(*bob_early, "bob-0")).empty());

  log::ScopedCapture cap;
  dir_.write("users.yaml", provider_file(port, {{"bob", 3}}));
  ASSERT_TRUE(run_until([&cap] { return cap.sink().has("inbound provider p: user list updated in place (1 users)"); }));
  auto bob = sync_wait(ioc_, connect_echo(client_of(port, 3), echo));
  ASSERT_TRUE(bob);
  EXPECT_EQ(sync_wait(ioc_, echo_once(*bob, "bob-1")), "bob-1");
  auto alice_again = sync_wait(ioc_, connect_echo(client_of(port, 2), echo));
  EXPECT_TRUE(!alice_again || sync_wait(ioc_, echo_once(*alice_again, "alice-2")).empty());
  // The connection alice opened before ends: she is no longer a user.
  EXPECT_EQ(sync_wait(ioc_, echo_once(*alice, "alice-3")), "");
  EXPECT_FALSE(cap.sink().contains("removing listener"));
}

// An address that cannot be read at start: the provider starts from the
// copy its last good download left at its path.
TEST_F(StartComponentsTest, AnHttpInboundProviderThatCannotBeFetchedStartsFromItsLastGoodCopy) {
  const auto port = t::free_port();
  const auto dead = t::free_port();
  dir_.write("kept.yaml",
             fmt::format("listeners:\n  - {{name: kept-socks, type: socks, listen: 127.0.0.1, port: {}}}\n", port));
  log::ScopedCapture cap;
  auto started = start(fmt::format(
      "rules:\n  - MATCH,DIRECT\n"
      "inbound-providers:\n  h:\n    type: http\n    url: http://127.0.0.1:{}/listeners.yaml\n"
      "    path: kept.yaml\n    interval: 3600\n",
      dead));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_TRUE(cap.sink().has("inbound provider 'h' initialised (1 listeners)"));
  EXPECT_TRUE(cap.sink().contains("; starting from its cached copy "));
  start_services(*started, ioc_.get_executor());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!app::testing::port_open(port) && std::chrono::steady_clock::now() < until)
    ioc_.run_one_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(app::testing::port_open(port));
}

}  // namespace
}  // namespace skarn::app::engine
