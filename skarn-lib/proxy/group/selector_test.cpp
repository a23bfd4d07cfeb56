#include "skarn-lib/proxy/group/selector.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/proxy/loopback_pair.h"
#include "skarn-lib/proxy/socket_stream.h"

namespace skarn::proxy::group {
namespace {

namespace asio = boost::asio;

// Connects over a loopback pair; answers UDP as told.
class FakeOutbound final : public PlainOutboundHandler {
 public:
  FakeOutbound(std::string name, asio::io_context& ioc, bool udp = true) : name_(std::move(name)), ioc_(ioc), udp_(udp) {}
  std::string debug_string() const override { return name_; }
  std::string name() const override { return name_; }
  OutboundType proto() const override { return OutboundType::Socks5; }
  asio::awaitable<bool> support_udp() override { co_return udp_; }
  asio::awaitable<Result<ChainedStreamPtr>> connect_stream(const session::Session&, dns::DnsResolverPtr) override {
    auto [client, server] = loopback_tcp_pair(ioc_);
    peers_.push_back(std::move(server));
    co_return make_chained(std::make_unique<SocketStream>(std::move(client)), name_);
  }
  asio::awaitable<Result<ChainedDatagramPtr>> connect_datagram(const session::Session&, dns::DnsResolverPtr) override {
    co_return SkarnError::other("no datagrams");
  }
  asio::awaitable<ConnectorType> support_connector() override { co_return ConnectorType::Tcp; }

 private:
  std::string name_;
  asio::io_context& ioc_;
  bool udp_;
  std::vector<asio::ip::tcp::socket> peers_;
};

// A provider whose list a test can change.
class ListProvider final : public ProxyProvider {
 public:
  explicit ListProvider(std::vector<AnyOutboundHandler> list) : list_(std::move(list)) {}
  std::string name() const override { return "list"; }
  asio::awaitable<void> touch() override {
    ++touches;
    co_return;
  }
  asio::awaitable<std::vector<AnyOutboundHandler>> proxies() override { co_return list_; }
  std::vector<AnyOutboundHandler> list_;
  int touches = 0;
};

class SelectorTest : public ::testing::Test {
 protected:
  AnyOutboundHandler fake(const std::string& name, bool udp = true) {
    return std::make_shared<FakeOutbound>(name, ioc_, udp);
  }
  std::shared_ptr<Selector> make(std::vector<ProxyProviderPtr> providers, std::optional<std::string> stored,
                                 bool udp = true) {
    SelectorOptions options{"G", udp, std::nullopt, std::nullopt};
    return runtime::sync_wait(ioc_, Selector::create(options, std::move(providers), std::move(stored)));
  }
  asio::io_context ioc_;
};

TEST_F(SelectorTest, StoredNameIsRestoredOnlyFromTheFirstProvider) {
  auto own = std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{fake("a"), fake("b")});
  auto used = std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{fake("a"), fake("c")});
  EXPECT_EQ(runtime::sync_wait(ioc_, make({own, used}, "b")->snapshot()).selected, "b");
  EXPECT_EQ(runtime::sync_wait(ioc_, make({own, used}, "c")->snapshot()).selected, "a");
  // Members: the first "a" wins.
  auto group = make({own, used}, std::nullopt);
  EXPECT_EQ(runtime::sync_wait(ioc_, group->members()), (std::vector<std::string>{"a", "b", "c"}));
  // Views do not touch the providers.
  EXPECT_EQ(own->touches, 0);
}

TEST_F(SelectorTest, SelectingAnUnknownNameFailsAndKeepsTheSelection) {
  auto group = make({std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{fake("a"), fake("b")})}, std::nullopt);
  ASSERT_TRUE(runtime::sync_wait(ioc_, group->select("b")).ok());
  auto refused = runtime::sync_wait(ioc_, group->select("zzz"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "operation error: proxy zzz not found");
  EXPECT_EQ(runtime::sync_wait(ioc_, group->snapshot()).selected, "b");
}

TEST_F(SelectorTest, AVanishedSelectionFallsBackToTheFirstMemberWithAWarning) {
  auto list = std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{fake("a"), fake("b")});
  auto group = make({list}, "b");
  list->list_ = {fake("a")};
  log::ScopedCapture capture;
  session::Session session;
  auto stream = runtime::sync_wait(ioc_, group->connect_stream(session, nullptr));
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ((*stream)->chain()->names(), (std::vector<std::string>{"a", "G"}));
  EXPECT_TRUE(capture->has("selected proxy `b` not found"));
  EXPECT_EQ(list->touches, 1);  // a connection touches
  EXPECT_EQ(runtime::sync_wait(ioc_, group->snapshot()).selected, std::nullopt);

  list->list_.clear();
  auto none = runtime::sync_wait(ioc_, group->connect_stream(session, nullptr));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "no proxy found for G");
  EXPECT_FALSE(runtime::sync_wait(ioc_, group->support_udp()));
}

TEST_F(SelectorTest, UdpOffWinsOverTheMemberAndNestedGroupsAppendInOrder) {
  auto list = std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{fake("P", true)});
  EXPECT_FALSE(runtime::sync_wait(ioc_, make({list}, std::nullopt, false)->support_udp()));
  EXPECT_TRUE(runtime::sync_wait(ioc_, make({list}, std::nullopt, true)->support_udp()));

  auto inner = make({list}, std::nullopt);  // "G" over P
  auto outer_list = std::make_shared<ListProvider>(std::vector<AnyOutboundHandler>{inner});
  SelectorOptions options{"GLOBAL", true, std::nullopt, std::nullopt};
  auto global = runtime::sync_wait(ioc_, Selector::create(options, {outer_list}, std::nullopt));
  session::Session session;
  auto stream = runtime::sync_wait(ioc_, global->connect_stream(session, nullptr));
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ((*stream)->chain()->names(), (std::vector<std::string>{"P", "G", "GLOBAL"}));
}

}  // namespace
}  // namespace skarn::proxy::group
