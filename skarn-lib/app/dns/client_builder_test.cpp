/*
 * Checks which definitions make_clients turns into clients, what options those clients carry and
 * what it logs for the others. The first test inspects clients without sending a query. The second
 * looks at the sessions DnsRuntimeProvider makes, and the last sends real TCP queries through a
 * SOCKS5 process to see which route they take.
 */
#include "skarn-lib/app/dns/client_builder.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "skarn-lib/app/dns/router_rule_dispatch.h"
#include "skarn-lib/app/dns/testing/dns_peers.h"
#include "skarn-lib/app/outbound/testing/fixed_outbound_manager.h"
#include "skarn-lib/app/router/rule_router.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/config/dns/fake_interfaces.h"
#include "skarn-lib/config/rules/rule_line_parser.h"
#include "skarn-lib/proxy/socks/socks5_outbound.h"

namespace skarn::dns {
namespace {

namespace t = proxy::testing;
using runtime::sync_wait;

// Leaving out the proxy argument keeps it unset, which is not the same as passing "DIRECT": only
// an unset proxy receives the rule dispatch.
config::NameServer ns(config::NameServerProtocol net, std::variant<asio::ip::address, std::string> host,
                      uint16_t port, std::optional<std::string> proxy = std::nullopt) {
  config::NameServer s;
  s.protocol = net;
  s.host = std::move(host);
  s.port = port;
  s.proxy = std::move(proxy);
  return s;
}

// Answers every name with one address, or nothing.
class FixedResolver final : public DnsResolver {
 public:
  explicit FixedResolver(std::optional<asio::ip::address> answer) : answer_(answer) {}
  asio::awaitable<Result<std::optional<asio::ip::address>>> resolve(std::string host, bool) override {
    asked.push_back(host);
    co_return answer_;
  }
  asio::awaitable<Result<std::optional<asio::ip::address_v4>>> resolve_v4(std::string, bool) override {
    co_return std::nullopt;
  }
  asio::awaitable<Result<std::optional<asio::ip::address_v6>>> resolve_v6(std::string, bool) override {
    co_return std::nullopt;
  }
  // Records each name passed to resolve, so a test can show that the lookup took place and how
  // often.
  std::vector<std::string> asked;

 private:
  std::optional<asio::ip::address> answer_;
};

// Only its presence counts: the first test checks that the pointer reaches the client options, and
// sends no query that would need a route.
class NoRules final : public RuleDispatch {
 public:
  asio::awaitable<proxy::AnyOutboundHandler> try_select(session::Session&) override { co_return nullptr; }
};

// The cast is to a reference, so a client of another type throws std::bad_cast instead of yielding
// a null pointer.
const DnsClient& as_dns(const UpstreamClientPtr& c) { return dynamic_cast<const DnsClient&>(*c); }

TEST(MakeClients, BuildsWhatItCanAndWarnsForTheRest) {
  asio::io_context ioc;
  using P = config::NameServerProtocol;
  auto ip = [](const char* text) { return asio::ip::make_address(text); };
  ClientBuildContext context;
  context.interfaces = std::make_shared<config::testing::FakeInterfaces>();
  context.rule_dispatch = std::make_shared<NoRules>();
  // The first two cannot be built, since the interface is unknown and no default resolver is set
  // yet. The other four keep their order: index 0 is the DoH server, 1 the proxied UDP one, 2 and
  // 3 the TCP pair.
  std::vector<config::NameServer> servers{
      ns(P::Dhcp, std::string("nosuch0"), 0),
      ns(P::DoT, std::string("dot.example"), 853),
      ns(P::DoH, ip("1.1.1.1"), 443),
      ns(P::Udp, ip("2001:db8::53"), 53, "proxy-a"),
      ns(P::Tcp, ip("192.0.2.1"), 53),
      ns(P::Tcp, ip("192.0.2.1"), 53),
  };
  // The capture has to exist before make_clients runs, and at debug level, because the "building
  // nameserver" line is logged at that level.
  log::ScopedCapture capture(log::Level::Debug);
  auto clients = sync_wait(ioc, make_clients(servers, context));
  ASSERT_EQ(clients.size(), 4u);
  EXPECT_TRUE(capture->has("initializing DNS client DHCP://nosuch0:0#None with error can not find interface: nosuch0"));
  EXPECT_TRUE(capture->has("initializing DNS client DoT://dot.example:853#None with error "
                           "unable to resolve DNS hostname dot.example without a default resolver"));
  // The log text shows the IPv6 address without brackets, while server_name further down has them:
  // the two strings come from different helpers.
  EXPECT_TRUE(capture->has("building nameserver: UDP://2001:db8::53:53#None"));

  const auto& doh = as_dns(clients[0]);
  EXPECT_EQ(doh.id(), "DoH#1.1.1.1:443");
  EXPECT_EQ(doh.options().server_name, "1.1.1.1");
  EXPECT_EQ(doh.options().server, asio::ip::udp::endpoint(ip("1.1.1.1"), 443));
  EXPECT_EQ(doh.options().proxy->name(), "DIRECT");
  EXPECT_TRUE(doh.options().rule_dispatch);
  // A nameserver that names its proxy is never routed by the rules.
  const auto& proxied = as_dns(clients[1]);
  // The context has no registry, so nothing called "proxy-a" exists, yet the handler still reports
  // the configured name.
  EXPECT_EQ(proxied.options().proxy->name(), "proxy-a");
  EXPECT_FALSE(proxied.options().rule_dispatch);
  EXPECT_EQ(proxied.options().server_name, "[2001:db8::53]");
  EXPECT_NE(clients[2], clients[3]);  // the same server twice: two clients

  // Names go through the default resolver; no answer leaves them out.
  auto resolver = std::make_shared<FixedResolver>(ip("192.0.2.53"));
  // make_clients takes the context by value, so this change affects later calls and not the
  // clients already built.
  context.default_resolver = resolver;
  auto by_name = sync_wait(ioc, make_clients({ns(P::DoH, std::string("doh.example"), 443)}, context));
  ASSERT_EQ(by_name.size(), 1u);
  EXPECT_EQ(as_dns(by_name[0]).options().server.address(), ip("192.0.2.53"));
  EXPECT_EQ(as_dns(by_name[0]).options().server_name, "doh.example");
  EXPECT_EQ(resolver->asked, std::vector<std::string>{"doh.example"});
  // Here the lookup succeeds but carries no address, which is the second failure path of
  // server_address and has its own message.
  context.default_resolver = std::make_shared<FixedResolver>(std::nullopt);
  EXPECT_TRUE(sync_wait(ioc, make_clients({ns(P::Tcp, std::string("gone.example"), 53)}, context)).empty());
  EXPECT_TRUE(capture->contains("with error can't resolve default DNS: gone.example"));
}

TEST(DnsRuntimeProvider, SessionsOfDnsConnections) {
  DnsRuntimeProvider provider;
  provider.mark = 7;
  auto v6 = provider.session_for(session::Network::Udp, {asio::ip::make_address("2001:db8::1"), 53});
  EXPECT_EQ(v6.source.to_string(), "[::]:0");
  EXPECT_EQ(v6.kind, session::Type::Ignore);
  EXPECT_EQ(v6.packet_mark, 7u);
  auto v4 = provider.session_for(session::Network::Tcp, {asio::ip::make_address("192.0.2.1"), 853});
  EXPECT_EQ(v4.source.to_string(), "0.0.0.0:0");
  EXPECT_EQ(v4.destination.to_string(), "192.0.2.1:853");
}

// A rule that sends the nameserver's address to a SOCKS5 outbound: the
// queries leave through microsocks, which connects from 127.0.0.2.
TEST(DnsRuntimeProvider, RuleRoutesTheNameserverThroughSocks5) {
  auto program = t::find_program("microsocks");
  if (!program) GTEST_SKIP() << "microsocks is not installed";
  asio::io_context ioc;
  auto responder = testing::TcpResponder::start(ioc.get_executor());
  const auto socks_port = t::free_port();
  t::ChildProcess socks({*program, "-i", "127.0.0.1", "-p", std::to_string(socks_port), "-b", "127.0.0.2"});
  // The proxy is a separate process, so the test waits until its port accepts connections before
  // any query depends on it.
  ASSERT_TRUE(t::wait_for_tcp(socks_port));

  proxy::socks::HandlerOptions socks_options;
  socks_options.name = "socks";
  socks_options.server = "127.0.0.1";
  socks_options.port = socks_port;
  auto outbounds = app::outbound::testing::FixedOutboundManager::create({proxy::socks::Socks5Handler::create(socks_options)});
  std::vector<config::ParsedRule> rules{config::parse_rule_line("IP-CIDR,127.0.0.1/32,socks").value(),
                                        config::parse_rule_line("MATCH,DIRECT").value()};
  ClientBuildContext context;
  context.rule_dispatch = std::make_shared<RouterRuleDispatch>(
      app::router::RuleRouter::create(std::move(rules), {}).value(), outbounds, nullptr);
  auto server = ns(config::NameServerProtocol::Tcp, asio::ip::make_address("127.0.0.1"), responder->port());
  auto routed = sync_wait(ioc, make_clients({server}, context));
  ASSERT_EQ(routed.size(), 1u);
  for (int i = 0; i < 2; ++i) {
    auto answer = sync_wait(ioc, routed[0]->exchange(wire::Message::query(wire::Name::from_text("a.test").value(),
                                                                          wire::RecordType::A)));
    ASSERT_TRUE(answer.ok()) << answer.error().display();
  }
  // A nameserver with its own proxy ignores the rules: DIRECT here.
  server.proxy = "DIRECT";
  auto own = sync_wait(ioc, make_clients({server}, context));
  auto direct = sync_wait(ioc, own[0]->exchange(wire::Message::query(wire::Name::from_text("b.test").value(),
                                                                      wire::RecordType::A)));
  ASSERT_TRUE(direct.ok()) << direct.error().display();
  EXPECT_EQ(responder->peers(), (std::vector<std::string>{"127.0.0.2", "127.0.0.1"}));
  EXPECT_EQ(responder->queries(), 3);
}

}  // namespace
}  // namespace skarn::dns
