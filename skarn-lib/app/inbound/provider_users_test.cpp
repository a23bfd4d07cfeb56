#include "skarn-lib/app/inbound/provider_users.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "skarn-lib/common/log.h"

namespace skarn::app::inbound {
namespace {

namespace asio = boost::asio;
using config::InboundOpts;
using config::InboundUser;

InboundOpts listener(std::string name, uint16_t port, InboundOpts::Kind kind = config::inbound::Http{}) {
  InboundOpts opts;
  opts.common.name = std::move(name);
  opts.common.port = port;
  opts.kind = std::move(kind);
  return opts;
}

InboundOpts hysteria2(std::string name, uint16_t port, std::vector<InboundUser> users) {
  config::inbound::Hysteria2 kind;
  kind.users = std::move(users);
  return listener(std::move(name), port, kind);
}

InboundOpts shadowsocks(std::string name, uint16_t port, std::vector<InboundUser> users) {
  config::inbound::Shadowsocks kind;
  kind.cipher = "aes-128-gcm";
  kind.users = std::move(users);
  return listener(std::move(name), port, kind);
}

// A listener that serves until cancelled (or fails soon when told to); the
// kinds with user lists keep every list they are handed.
class StubListener final : public proxy::inbound::InboundHandler {
 public:
  StubListener(asio::io_context& io, bool fails, bool with_users) : io_(io), fails_(fails), with_users_(with_users) {}

  bool handle_tcp() const override { return true; }
  bool handle_udp() const override { return false; }
  asio::awaitable<Result<void>> listen_tcp() override {
    asio::steady_timer timer(io_, fails_ ? std::chrono::milliseconds(1) : std::chrono::hours(1));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ok();
  }
  asio::awaitable<Result<void>> listen_udp() override { co_return ok(); }
  bool users_replaceable() const override { return with_users_; }
  void set_users(const std::vector<InboundUser>& users) override { handed.push_back(users); }

  std::vector<std::vector<InboundUser>> handed;

 private:
  asio::io_context& io_;
  bool fails_;
  bool with_users_;
};

// Builds stub listeners and remembers every start and every listener that
// keeps a user list.
class ProviderUsersTest : public ::testing::Test {
 protected:
  InboundBuilder builder() {
    return [this](const InboundOpts& opts) -> Result<proxy::inbound::InboundHandlerPtr> {
      ++builds_[opts.common.name];
      const bool with_users = std::holds_alternative<config::inbound::Shadowsocks>(opts.kind) ||
                              std::holds_alternative<config::inbound::Hysteria2>(opts.kind) ||
                              std::holds_alternative<config::inbound::AnyTls>(opts.kind);
      auto listener = std::make_shared<StubListener>(io_, opts.common.name == "fails", with_users);
      if (with_users) user_lists_[opts.common.name] = listener;
      return proxy::inbound::InboundHandlerPtr(listener);
    };
  }
  // Runs the loop until `done`; the loop may have run out of work before.
  void drive(const bool& done) {
    io_.restart();
    while (!done) io_.run_one();
  }
  void apply(std::vector<InboundOpts> listeners) {
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await listeners_.apply_provider_users("prov", std::move(listeners));
      done = true;
    }, asio::detached);
    drive(done);
    io_.restart();
    io_.poll();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      out = co_await listeners_.listener_names("prov");
      done = true;
    }, asio::detached);
    drive(done);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<InboundEndpoint> endpoints() {
    std::vector<InboundEndpoint> out;
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      out = co_await listeners_.endpoints();
      done = true;
    }, asio::detached);
    drive(done);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
  }
  // Runs the loop until `reached` holds; a loaded machine may need longer
  // than any fixed slice, so only a generous bound gives up.
  template <typename Pred>
  bool run_until(Pred reached) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reached()) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void TearDown() override {
    engine_.cancel();
    io_.restart();
    io_.run_for(std::chrono::seconds(1));
  }

  asio::io_context io_;
  runtime::CancellationToken engine_;
  ProviderListeners listeners_{io_.get_executor(), engine_, builder()};
  std::map<std::string, int> builds_;
  std::map<std::string, std::shared_ptr<StubListener>> user_lists_;
};

TEST_F(ProviderUsersTest, SameDeliveryStartsNothingAndUpdatesUsersInPlace) {
  std::vector<InboundOpts> delivery = {listener("http-in", 8080), shadowsocks("ss-in", 8388, {{"a", "1"}}),
                                       hysteria2("hy-in", 8443, {{"b", "2"}})};
  apply(delivery);
  EXPECT_EQ(names(), (std::vector<std::string>{"http-in", "hy-in", "ss-in"}));

  log::ScopedCapture cap;
  apply(delivery);
  EXPECT_EQ(builds_, (std::map<std::string, int>{{"http-in", 1}, {"hy-in", 1}, {"ss-in", 1}}));
  EXPECT_TRUE(cap.sink().has("inbound provider prov: user list updated in place (1 users)"));
  EXPECT_TRUE(cap.sink().has("inbound provider prov: hysteria2 user list updated in place (1 users)"));
  EXPECT_FALSE(cap.sink().contains("starting listener"));
  EXPECT_FALSE(cap.sink().contains("removing listener"));

  // A changed password reaches the running listener without a restart.
  apply({listener("http-in", 8080), shadowsocks("ss-in", 8388, {{"a", "1"}}),
         hysteria2("hy-in", 8443, {{"b", "new"}, {"c", "3"}})});
  EXPECT_EQ(builds_["hy-in"], 1);
  const auto& handed = user_lists_["hy-in"]->handed;
  ASSERT_EQ(handed.size(), 2u);  // the second delivery's list, then the third's
  ASSERT_EQ(handed.back().size(), 2u);
  EXPECT_EQ(handed.back()[0].password, "new");
}

TEST_F(ProviderUsersTest, IdentityDecidesRestartNotKind) {
  apply({listener("a", 1000), listener("b", 2000)});
  log::ScopedCapture cap;
  // "a" changes its kind only: it keeps running. "b" changes its port: restarted.
  apply({listener("a", 1000, config::inbound::Socks{}), listener("b", 2001)});
  EXPECT_EQ(builds_["a"], 1);
  EXPECT_EQ(builds_["b"], 2);
  EXPECT_TRUE(cap.sink().has("inbound provider prov: removing listener 'b'"));
  EXPECT_TRUE(cap.sink().has("inbound provider prov: starting listener 'b'"));
  // A removed listener stops without a closing line.
  EXPECT_FALSE(cap.sink().contains("Provider inbound b"));

  apply({});
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(cap.sink().has("inbound provider prov: removing listener 'a'"));
}

TEST_F(ProviderUsersTest, EndingsAreLogged) {
  log::ScopedCapture cap;
  apply({listener("fails", 1), listener("stays", 2)});
  EXPECT_TRUE(run_until([&] { return cap.sink().has("Provider inbound fails exited"); }));
  // A failed listener stays registered: the same identity later only updates users.
  EXPECT_EQ(names(), (std::vector<std::string>{"fails", "stays"}));
  // The controller lists both; only the one whose task runs is active.
  EXPECT_EQ(endpoints(), (std::vector<InboundEndpoint>{{"fails", "http", 1, false}, {"stays", "http", 2, true}}));
  apply({listener("fails", 1), listener("stays", 2)});
  EXPECT_EQ(builds_["fails"], 1);

  engine_.cancel();
  EXPECT_TRUE(run_until([&] { return cap.sink().has("Provider inbound stays closed"); }));
}

}  // namespace
}  // namespace skarn::app::inbound
