/*
 * Tests the outbound handler interface together with the pieces built on it: the reject handler,
 * connector chains, the by-name shared handler, provider collection and task shutdown. Fake
 * handlers and connectors open no sockets; they record the sessions and hosts they are given, and
 * the tests compare these records with the chain of names carried by the returned stream.
 * Coroutines run to completion through sync_wait on the fixture's io_context, so the records can
 * be read without locking once a call returns.
 */
#include "skarn-lib/proxy/outbound_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/io/io_error.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/abort_tasks.h"
#include "skarn-lib/proxy/provider_helper.h"
#include "skarn-lib/proxy/proxy_connector.h"
#include "skarn-lib/proxy/reject/reject_handler.h"
#include "skarn-lib/proxy/shared_handler.h"
#include "skarn-lib/proxy/testing/null_stream.h"

namespace skarn::proxy {
namespace {

using runtime::sync_wait;

using testing::NullStream;

// A datagram with no peer: a receive ends at once with eof, and a send reports the whole buffer as
// written, so neither can leave a test waiting.
class NullDatagram final : public ProxyDatagram {
 public:
  asio::awaitable<IoResult> recv_from(asio::mutable_buffer, session::SocksAddr&) override {
    co_return IoResult{asio::error::eof, 0};
  }
  asio::awaitable<IoResult> send_to(asio::const_buffer b, const session::SocksAddr&) override {
    co_return IoResult{{}, b.size()};
  }
  void cancel() override {}
};

// A handler that connects through whatever connector it is given (or makes
// a plain stream) and remembers the sessions it saw.
class FakeHandler final : public PlainOutboundHandler {
 public:
  // The udp flag changes only the answer of support_udp; connect_datagram succeeds either way.
  explicit FakeHandler(std::string name, bool udp = true) : name_(std::move(name)), udp_(udp) {}
  // Holds copies, because a session is only required to live as long as the awaited call, while
  // the tests look at it afterwards.
  std::vector<session::Session> seen;
  // Counts the two direct connect forms only. The connector forms add to seen but leave this
  // alone.
  int connects = 0;

  std::string debug_string() const override { return "Fake { name: \"" + name_ + "\" }"; }
  std::string name() const override { return name_; }
  // Differs from Direct on purpose of the shared handler test, where the wrapper must keep
  // reporting Direct even when it resolves to this handler.
  OutboundType proto() const override { return OutboundType::Socks5; }
  asio::awaitable<bool> support_udp() override { co_return udp_; }
  asio::awaitable<ConnectorType> support_connector() override { co_return ConnectorType::All; }
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session& s,
                                                           dns::DnsResolverPtr) override {
    ++connects;
    seen.push_back(s);
    co_return make_chained(std::make_unique<NullStream>(), name_);
  }
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(const session::Session& s,
                                                               dns::DnsResolverPtr) override {
    ++connects;
    seen.push_back(s);
    co_return make_chained(std::make_unique<NullDatagram>(), name_);
  }
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream_with_connector(
      const session::Session& s, dns::DnsResolverPtr resolver, RemoteConnectorPtr connector) override {
    seen.push_back(s);
    // Dial "our server" through the connector, then wrap our own stream
    // around it, keeping the lower hops' chain.
    auto lower = co_await connector->connect_stream(resolver, "server." + name_, 1080, std::nullopt);
    // A failure of a lower hop is passed up unchanged, so the outermost caller sees the text of
    // the hop that failed.
    if (!lower.ok()) co_return std::move(lower).error();
    // Copied before lower is moved into the new stream. The handler's own name is not added here,
    // since ProxyConnector appends it and the hop would otherwise appear twice.
    auto chain = chain_of(**lower);
    co_return std::make_unique<ChainedStream>(std::move(lower).value(), std::move(chain));
  }
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram_with_connector(
      const session::Session& s, dns::DnsResolverPtr, RemoteConnectorPtr) override {
    seen.push_back(s);
    // The connector is not used and the chain starts empty, so a datagram chain shows only the
    // name that ProxyConnector appends.
    co_return std::make_unique<ChainedDatagram>(std::make_unique<NullDatagram>());
  }

 private:
  std::string name_;
  bool udp_;
};

// Dials "directly": a plain stream with no chain.
class FakeDirectConnector final : public RemoteConnector {
 public:
  // Filled by stream dials only, in call order; an empty list therefore means that no stream was
  // dialed.
  std::vector<std::string> hosts;
  std::string debug_string() const override { return "DirectConnector"; }
  asio::awaitable<Result<ProxyStreamPtr>> connect_stream(dns::DnsResolverPtr, std::string host,
                                                         std::uint16_t,
                                                         std::optional<session::OutboundInterface>) override {
    hosts.push_back(host);
    co_return ProxyStreamPtr(std::make_unique<NullStream>());
  }
  asio::awaitable<Result<ProxyDatagramPtr>> connect_datagram(
      dns::DnsResolverPtr, std::optional<session::SocketAddr>, session::SocksAddr,
      std::optional<session::OutboundInterface>) override {
    co_return ProxyDatagramPtr(std::make_unique<NullDatagram>());
  }
};

session::Session some_session() {
  session::Session s;
  // The result of domain() is dereferenced unchecked, which relies on this fixed name being
  // accepted.
  s.destination = *session::SocksAddr::domain("example.org", 443);
  return s;
}

// GoogleTest builds a new fixture for each test, so no pending work carries over from one
// io_context to the next.
struct HandlerFixture : ::testing::Test {
  asio::io_context ioc;
};

TEST_F(HandlerFixture, RejectRefusesEverything) {
  auto reject = reject::RejectHandler::create("block");
  // The name passed to create appears in the debug text, while name() stays "REJECT" even for
  // "block".
  EXPECT_EQ(reject->name(), "REJECT");
  EXPECT_EQ(reject->debug_string(), "Reject { name: \"block\" }");
  EXPECT_EQ(reject->proto(), OutboundType::Reject);
  EXPECT_EQ(display_name(reject->proto()), "Reject");
  EXPECT_FALSE(reject->dialer_proxy_name());
  EXPECT_FALSE(reject->server());
  EXPECT_EQ(reject->as_group(), nullptr);
  EXPECT_NE(reject->as_plain(), nullptr);
  EXPECT_FALSE(sync_wait(ioc, reject->support_udp()));
  EXPECT_EQ(sync_wait(ioc, reject->support_connector()), ConnectorType::All);
  EXPECT_TRUE(sync_wait(ioc, reject->as_plain()->as_map()).empty());

  auto s = some_session();
  auto stream = sync_wait(ioc, reject->connect_stream(s, nullptr));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().display(), "REJECT");
  EXPECT_EQ(stream.error().io_code(), make_error_code(IoKind::Other));
  auto dgram = sync_wait(ioc, reject->connect_datagram(s, nullptr));
  ASSERT_FALSE(dgram.ok());
  EXPECT_EQ(dgram.error().display(), "REJECT");
}

TEST_F(HandlerFixture, DefaultConnectorFormsFailAndOnlyTheStreamOneLogs) {
  auto reject = reject::RejectHandler::create("REJECT");
  auto connector = std::make_shared<FakeDirectConnector>();
  auto s = some_session();
  log::ScopedCapture cap;
  auto stream = sync_wait(ioc, reject->connect_stream_with_connector(s, nullptr, connector));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().display(), "tcp relay not supported for Reject");
  auto line = cap.sink().find("tcp relay not supported for Reject");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, log::Level::Error);
  // Drops the stream's error line, so the check below for an empty log covers the datagram call
  // alone.
  cap.sink().clear();
  auto dgram = sync_wait(ioc, reject->connect_datagram_with_connector(s, nullptr, connector));
  ASSERT_FALSE(dgram.ok());
  EXPECT_EQ(dgram.error().display(), "udp relay not supported for Reject");
  EXPECT_TRUE(cap.sink().lines().empty());
  // The default forms fail before dialing: the connector they were given was never asked for a
  // stream.
  EXPECT_TRUE(connector->hosts.empty());
}

TEST(OutboundTypeTest, DisplayNames) {
  EXPECT_EQ(display_name(OutboundType::Ssh), "ssh");
  EXPECT_EQ(display_name(OutboundType::AnyTls), "AnyTLS");
  EXPECT_EQ(display_name(OutboundType::UrlTest), "URLTest");
  EXPECT_EQ(display_name(OutboundType::Direct), "Direct");
  // Pins the numeric value, so adding or reordering kinds ahead of Reject without keeping its
  // number fails here.
  EXPECT_EQ(static_cast<int>(OutboundType::Reject), 21);
}

TEST_F(HandlerFixture, ProxyConnectorChainsTwoDialerProxies) {
  auto inner = std::make_shared<FakeHandler>("hop2");
  auto outer = std::make_shared<FakeHandler>("hop1");
  auto direct = std::make_shared<FakeDirectConnector>();
  // hop1 dials its server through hop2, which dials directly.
  auto via_hop2 = std::make_shared<ProxyConnector>(inner, direct);
  ProxyConnector via_hop1(outer, via_hop2);
  EXPECT_EQ(via_hop1.debug_string(), "ProxyConnector { proxy: Fake { name: \"hop1\" } }");

  auto stream = sync_wait(ioc, via_hop1.connect_stream(nullptr, "203.0.113.9", 8443, std::nullopt));
  ASSERT_TRUE(stream.ok()) << stream.error().display();
  EXPECT_EQ(chain_of(**stream), (std::vector<std::string>{"hop2", "hop1"}));
  EXPECT_EQ(direct->hosts, (std::vector<std::string>{"server.hop2"}));

  // The hop's session: TCP, kind Ignore, an IP text kept as a domain.
  ASSERT_EQ(outer->seen.size(), 1u);
  const session::Session& hop = outer->seen[0];
  EXPECT_EQ(hop.network, session::Network::Tcp);
  EXPECT_EQ(hop.kind, session::Type::Ignore);
  ASSERT_TRUE(hop.destination.is_domain());
  EXPECT_EQ(hop.destination.to_string(), "203.0.113.9:8443");
  // The inner hop is told to reach the next hop's server and does not see the final target.
  EXPECT_EQ(inner->seen[0].destination.to_string(), "server.hop1:1080");

  auto dgram = sync_wait(ioc, via_hop1.connect_datagram(nullptr, std::nullopt,
                                                         *session::SocksAddr::from_str("1.1.1.1:53"),
                                                         std::nullopt));
  ASSERT_TRUE(dgram.ok());
  // hop2 is absent because the fake's datagram form does not dial through its connector.
  EXPECT_EQ(chain_of(**dgram), (std::vector<std::string>{"hop1"}));
  // Entry 0 belongs to the stream call above, so the datagram session is entry 1. Its address was
  // parsed from text into an IP, unlike the stream's host, which stayed a domain.
  EXPECT_EQ(outer->seen[1].network, session::Network::Udp);
  EXPECT_TRUE(outer->seen[1].destination.is_ip());
}

TEST_F(HandlerFixture, ProxyConnectorOverRejectFails) {
  ProxyConnector c(reject::RejectHandler::create("REJECT"), std::make_shared<FakeDirectConnector>());
  auto s = sync_wait(ioc, c.connect_stream(nullptr, "example.org", 80, std::nullopt));
  ASSERT_FALSE(s.ok());
  // The handler's own default error comes out of the connector with its text unchanged.
  EXPECT_EQ(s.error().display(), "tcp relay not supported for Reject");
  auto d = sync_wait(ioc, c.connect_datagram(nullptr, std::nullopt,
                                             *session::SocksAddr::from_str("1.1.1.1:53"), std::nullopt));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().display(), "udp relay not supported for Reject");
}

// Reports no UDP support, so support_udp tells the fallback apart from the registered "proxy-a",
// which reports true.
AnyOutboundHandler make_fallback_direct() { return std::make_shared<FakeHandler>("DIRECT", false); }

TEST_F(HandlerFixture, SharedHandlerResolvesByNameEachCall) {
  // Set before fallback_direct_handler is called, as the cast below succeeds only if the handler
  // came from this factory.
  set_fallback_direct_factory(&make_fallback_direct);
  auto direct = std::dynamic_pointer_cast<FakeHandler>(fallback_direct_handler());
  ASSERT_TRUE(direct);
  EXPECT_EQ(fallback_direct_handler(), fallback_direct_handler());  // one for the process

  auto registry = std::make_shared<OutboundRegistry>();
  auto shared = SharedOutboundHandler::create("proxy-a", registry);
  EXPECT_EQ(shared->debug_string(), "SharedOutboundHandler(proxy-a)");
  EXPECT_EQ(shared->name(), "proxy-a");
  EXPECT_EQ(shared->proto(), OutboundType::Direct);
  EXPECT_EQ(shared->as_plain(), nullptr);
  auto s = some_session();

  log::ScopedCapture cap;
  // The fallback handler is shared by the whole process, so the test compares against a starting
  // count instead of assuming zero.
  int before = direct->connects;
  auto first = sync_wait(ioc, shared->connect_stream(s, nullptr));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(chain_of(**first), (std::vector<std::string>{"DIRECT"}));
  EXPECT_EQ(direct->connects, before + 1);
  EXPECT_TRUE(cap.sink().contains("proxy not found in registry, falling back to DIRECT"));
  EXPECT_FALSE(sync_wait(ioc, shared->support_udp()));

  auto a = std::make_shared<FakeHandler>("proxy-a", true);
  // Registered after the shared handler was created and already used once; the next call must find
  // it without the wrapper being rebuilt.
  registry->insert("proxy-a", a);
  auto second = sync_wait(ioc, shared->connect_stream(s, nullptr));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(chain_of(**second), (std::vector<std::string>{"proxy-a"}));
  EXPECT_TRUE(sync_wait(ioc, shared->support_udp()));
  EXPECT_EQ(shared->proto(), OutboundType::Direct);  // whatever it resolves to

  cap.sink().clear();
  // This registry is empty too, yet no line is logged: falling back is expected when the name
  // asked for is DIRECT itself.
  auto named_direct = SharedOutboundHandler::create("DIRECT", std::make_shared<OutboundRegistry>());
  auto third = sync_wait(ioc, named_direct->connect_stream(s, nullptr));
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(cap.sink().lines().empty());
}

class FakeProvider final : public ProxyProvider {
 public:
  FakeProvider(std::vector<AnyOutboundHandler> p) : proxies_(std::move(p)) {}
  int touches = 0;
  std::string name() const override { return "provider"; }
  asio::awaitable<void> touch() override {
    ++touches;
    co_return;
  }
  // Returns a copy of the member, so the same provider can be collected from repeatedly.
  asio::awaitable<std::vector<AnyOutboundHandler>> proxies() override { co_return proxies_; }

 private:
  std::vector<AnyOutboundHandler> proxies_;
};

TEST_F(HandlerFixture, ProvidersAreCollectedInOrderWithDuplicates) {
  auto x = std::make_shared<FakeHandler>("x");
  auto y = std::make_shared<FakeHandler>("y");
  auto p1 = std::make_shared<FakeProvider>(std::vector<AnyOutboundHandler>{x, y});
  auto p2 = std::make_shared<FakeProvider>(std::vector<AnyOutboundHandler>{x});
  auto empty = std::make_shared<FakeProvider>(std::vector<AnyOutboundHandler>{});
  auto all = sync_wait(ioc, get_proxies_from_providers({p1, empty, p2}, false));
  // Compares pointers, so x must be the very same handler both times. The empty provider adds
  // nothing and does not end the collection.
  EXPECT_EQ(all, (std::vector<AnyOutboundHandler>{x, y, x}));
  // The last argument decides whether providers are touched: with false the count stays 0, with
  // true it becomes 1 for each.
  EXPECT_EQ(p1->touches, 0);
  (void)sync_wait(ioc, get_proxies_from_providers({p1, p2}, true));
  EXPECT_EQ(p1->touches, 1);
  EXPECT_EQ(p2->touches, 1);
}

TEST_F(HandlerFixture, AbortRegisteredTasksStopsAndWaits) {
  auto list = std::make_shared<TaskList>();
  // With no task to wait for, the call must finish by itself, or sync_wait would not return.
  sync_wait(ioc, abort_registered_tasks(list));  // empty: at once

  RegisteredTask t1, t2;
  // The list receives copies, yet the checks below read t1 and t2, so a copy has to share its stop
  // and done signals with the original.
  list->tasks = {t1, t2};
  // Each task ends as soon as it is asked to stop.
  auto r1 = t1.stop.on_cancel([done = t1.done] { done.cancel(); });
  auto r2 = t2.stop.on_cancel([done = t2.done] { done.cancel(); });
  // Stopping fires the callbacks, which mark the tasks done and so let the wait end. r1 and r2
  // stay in scope across this call.
  sync_wait(ioc, abort_registered_tasks(list));
  EXPECT_TRUE(t1.done.is_cancelled());
  EXPECT_TRUE(t2.done.is_cancelled());
  EXPECT_TRUE(list->tasks.empty());
}

}  // namespace
}  // namespace skarn::proxy
