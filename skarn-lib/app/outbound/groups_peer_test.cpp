// The member-choosing groups as the manager builds them from a profile,
// over SOCKS5 servers (microsocks) to nginx, with the real URL tests.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "skarn-lib/app/outbound/outbound_manager_impl.h"
#include "skarn-lib/app/outbound/proxy_view.h"
#include "skarn-lib/app/outbound/smart_stats_cache.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/config/dns/fake_interfaces.h"
#include "skarn-lib/config/internal/load_internal_config.h"
#include "skarn-lib/proxy/group/smart.h"
#include "skarn-lib/proxy/group/url_test.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::app::outbound {
namespace {

namespace asio = boost::asio;
namespace t = proxy::testing;

// A running microsocks and its port. The process is optional so that a test can stop the server
// with reset() and still leave its port in the profile.
struct Socks {
  std::uint16_t port = 0;
  std::optional<t::ChildProcess> process;
};

class GroupPeers : public ::testing::Test {
 protected:
  // A skip here also keeps the test body from running, so the helpers can dereference program_ and
  // nginx_ without checking them again.
  void SetUp() override {
    program_ = t::find_program("microsocks");
    if (!program_) GTEST_SKIP() << "microsocks is not installed";
    // Two layers: the pointer is null until SetUp runs, and the optional inside is empty when
    // nginx is missing. That is why the port is read as (*nginx_)->port.
    nginx_ = std::make_unique<std::optional<t::Nginx>>(t::Nginx::start());
    if (!*nginx_) GTEST_SKIP() << "nginx is not installed";
    url_ = fmt::format("http://127.0.0.1:{}/", (*nginx_)->port);
  }
  Socks socks() {
    Socks s;
    s.port = t::free_port();
    s.process.emplace(std::vector<std::string>{*program_, "-i", "127.0.0.1", "-p", std::to_string(s.port)});
    EXPECT_TRUE(t::wait_for_tcp(s.port));
    return s;
  }
  // Builds a manager the way a loaded profile would. It appends the rules line itself, so the
  // profile text must end in a newline and have no rules of its own. Returns null after recording
  // a failure, which is why callers assert on the result before using it.
  std::shared_ptr<OutboundManagerImpl> build(const std::string& profile, profile::CacheFilePtr cache = nullptr,
                                             bool checks = false) {
    config::testing::FakeInterfaces interfaces;
    auto loaded = config::load_internal_config(config::ConfigSource::text(profile + "rules: ['MATCH,DIRECT']\n"),
                                               interfaces);
    EXPECT_TRUE(loaded.ok()) << loaded.error().display();
    if (!loaded.ok()) return nullptr;
    auto inputs = OutboundManagerImpl::inputs_from(*loaded);
    inputs.cache_store = std::move(cache);
    // Off unless a test asks for it, so that member state changes through the test's own check()
    // and fetch() calls.
    inputs.run_health_checks = checks;
    auto created = runtime::sync_wait(ioc_, OutboundManagerImpl::create(std::move(inputs)));
    EXPECT_TRUE(created.ok()) << created.error().display();
    return created.ok() ? std::move(created).value() : nullptr;
  }
  std::string proxies(const std::vector<std::pair<std::string, std::uint16_t>>& servers) {
    std::string out = "proxies:\n";
    for (const auto& [name, port] : servers) {
      // The name goes into the YAML flow mapping unquoted: a space is fine, as in "Dead SOCKS",
      // but a comma or a closing brace would break the entry.
      out += fmt::format("  - {{name: {}, type: socks5, server: 127.0.0.1, port: {}}}\n", name, port);
    }
    return out;
  }
  // The chain of a page fetched through the group; the error text when
  // the connection fails.
  std::vector<std::string> fetch(OutboundManagerImpl& manager, const std::string& group) {
    session::Session session;
    session.destination = session::SocketAddr(asio::ip::address_v4::loopback(), (*nginx_)->port);
    auto stream = runtime::sync_wait(ioc_, manager.get_outbound(group)->connect_stream(session, nullptr));
    // Returned as the only element, so a failed connect shows its error text in the caller's
    // EXPECT_EQ instead of an empty list.
    if (!stream.ok()) return {stream.error().display()};
    // HTTP/1.0 makes nginx close after the reply; the read loop relies on that to see a read of 0
    // bytes and stop.
    const std::string request = "GET / HTTP/1.0\r\nHost: t\r\n\r\n";
    runtime::sync_wait(ioc_, proxy::write_all(**stream, asio::buffer(request)));
    std::string reply;
    char buffer[2048];
    for (;;) {
      auto r = runtime::sync_wait(ioc_, (*stream)->read_some(asio::buffer(buffer)));
      if (r.n == 0) break;
      reply.append(buffer, r.n);
    }
    EXPECT_NE(reply.find("hello from nginx"), std::string::npos) << reply;
    // The member that carried the connection comes first and the group last, for example {"s1",
    // "fb"}.
    return (*stream)->chain()->names();
  }
  // Runs one URL test of the named outbound against nginx with a limit of two seconds. Besides the
  // returned result it changes what the proxy manager knows: the alive flag and the delay history
  // that the tests read afterwards.
  bool check(OutboundManagerImpl& manager, const std::string& name) {
    auto result = runtime::sync_wait(ioc_, manager.proxy_manager()->check(manager.get_outbound(name), url_,
                                                                          std::chrono::milliseconds(2000)));
    return result.ok();
  }

  asio::io_context ioc_;
  std::optional<std::string> program_;
  std::unique_ptr<std::optional<t::Nginx>> nginx_;
  std::string url_;
};

TEST_F(GroupPeers, FallbackMovesOnAfterAHealthCheckFindsItsMemberDown) {
  auto first = socks();
  auto second = socks();
  log::ScopedCapture quiet;
  auto manager = build(proxies({{"s1", first.port}, {"s2", second.port}}) +
                       fmt::format("proxy-groups:\n  - {{name: fb, type: fallback, proxies: [s1, s2], url: '{}', "
                                   "interval: 0}}\n",
                                   url_));
  ASSERT_TRUE(manager);
  // Gives each member one successful history entry, the baseline for the counts further down.
  ASSERT_TRUE(check(*manager, "s1") && check(*manager, "s2"));
  EXPECT_EQ(fetch(*manager, "fb"), (std::vector<std::string>{"s1", "fb"}));

  // Stops the server behind s1; from here on its port refuses connections.
  first.process.reset();
  // Still believed alive until its connect fails: that failure marks it
  // dead (no history entry) and the page comes through the next member.
  EXPECT_EQ(fetch(*manager, "fb"), (std::vector<std::string>{"s2", "fb"}));
  EXPECT_FALSE(manager->proxy_manager()->alive("s1"));
  EXPECT_EQ(manager->proxy_manager()->delay_history("s1").size(), 1u);
  EXPECT_EQ(runtime::sync_wait(ioc_, manager->get_outbound("fb")->as_group()->snapshot()).selected, "s2");
  // Unlike the failed connect above, a failed test does add a history entry: s1 now has two, the
  // second with delay 0, as the member view below confirms.
  EXPECT_FALSE(check(*manager, "s1"));
  EXPECT_EQ(fetch(*manager, "fb"), (std::vector<std::string>{"s2", "fb"}));

  // The controller's view: the kind, the member in use, the group's URL.
  auto view = runtime::sync_wait(ioc_, get_proxy_info(manager->get_outbound("fb"), manager->proxy_manager().get()));
  EXPECT_EQ(view["type"], "Fallback");
  EXPECT_EQ(view["now"], "s2");
  EXPECT_EQ(view["testUrl"], url_);
  EXPECT_EQ(view["all"], nlohmann::json({"s1", "s2"}));
  auto member = runtime::sync_wait(ioc_, get_proxy_info(manager->get_outbound("s1"), manager->proxy_manager().get()));
  EXPECT_EQ(member["alive"], false);
  // An ASSERT, because the next line indexes the second entry.
  ASSERT_EQ(member["history"].size(), 2u);
  EXPECT_EQ(member["history"][1]["delay"], 0);  // the failed test
}

// A node on a closed port ahead of DIRECT: the group reports the member
// that carries its traffic as soon as a connect or a check through the dead
// node fails, before any test and after one.
TEST_F(GroupPeers, FallbackReportsDirectOnceItsDeadNodeFails) {
  // No server is started on this port, so connecting to it fails.
  const std::uint16_t closed = t::free_port();
  log::ScopedCapture quiet;
  const std::string groups = fmt::format(
      "proxy-groups:\n  - {{name: Backup, type: fallback, proxies: [Dead SOCKS, DIRECT], url: '{}', interval: 0}}\n",
      url_);
  // Asks the group which member it would use, without opening a connection through it.
  auto now = [&](OutboundManagerImpl& m) {
    return runtime::sync_wait(ioc_, m.get_outbound("Backup")->as_group()->snapshot()).selected;
  };

  auto connected = build(proxies({{"Dead SOCKS", closed}}) + groups);
  ASSERT_TRUE(connected);
  EXPECT_EQ(now(*connected), "Dead SOCKS");  // untested counts as alive
  // A single fetch covers both steps: the connect through the dead node fails, and the group goes
  // on to DIRECT within the same call.
  EXPECT_EQ(fetch(*connected, "Backup"), (std::vector<std::string>{"DIRECT", "Backup"}));
  EXPECT_EQ(now(*connected), "DIRECT");
  EXPECT_EQ(fetch(*connected, "Backup"), (std::vector<std::string>{"DIRECT", "Backup"}));

  // A second manager from the same profile knows nothing of the first one's failed connect, so
  // this time the check alone has to move the group on.
  auto tested = build(proxies({{"Dead SOCKS", closed}}) + groups);
  ASSERT_TRUE(tested);
  EXPECT_FALSE(check(*tested, "Dead SOCKS"));
  EXPECT_EQ(now(*tested), "DIRECT");
  EXPECT_TRUE(check(*tested, "DIRECT"));
}

// The group picks by measured delay, and two local servers are about equally fast, so either may
// win. The test therefore reads the winner from the first chain, stops that one and expects the
// other.
TEST_F(GroupPeers, UrlTestMarksAFailedMemberDeadAndConnectsThroughTheNext) {
  auto first = socks();
  auto second = socks();
  log::ScopedCapture quiet;
  auto manager = build(proxies({{"u1", first.port}, {"u2", second.port}}) +
                       fmt::format("proxy-groups:\n  - {{name: ut, type: url-test, proxies: [u1, u2], url: '{}', "
                                   "interval: 0, tolerance: 50}}\n",
                                   url_));
  ASSERT_TRUE(manager);
  ASSERT_TRUE(check(*manager, "u1") && check(*manager, "u2"));
  const auto chain = fetch(*manager, "ut");
  // Guards chain.front(): a failed fetch returns a single error text instead of member and group.
  ASSERT_EQ(chain.size(), 2u);
  const std::string used = chain.front();
  // If u2 was used, other is u1 and the line below stops second.
  const std::string other = used == "u1" ? "u2" : "u1";
  (used == "u1" ? first : second).process.reset();

  EXPECT_EQ(fetch(*manager, "ut"), (std::vector<std::string>{other, "ut"}));
  EXPECT_FALSE(manager->proxy_manager()->alive(used));
  EXPECT_EQ(manager->proxy_manager()->delay_history(used).size(), 1u);  // marked dead, no new entry
  auto view = runtime::sync_wait(ioc_, manager->get_outbound("ut")->as_group()->snapshot());
  EXPECT_EQ(view.selected, other);
}

// Runs the same profile twice over one cache file: the first manager learns from a fetch and
// saves, the second must start with exactly that knowledge.
TEST_F(GroupPeers, SmartStatisticsSurviveARestartThroughTheProfileCache) {
  auto server = socks();
  t::TempDir dir;
  const auto path = dir.path() / "cache.db";
  const std::string profile = proxies({{"m1", server.port}}) +
                              "proxy-groups:\n  - {name: brain, type: smart, proxies: [m1, DIRECT]}\n";
  log::ScopedCapture capture;
  // Declared outside the block so that it outlives the first manager and cache. Both are gone
  // before the file is loaded again, so the second half can only get its data from disk.
  proxy::group::SmartStateData learned;
  {
    auto cache = profile::CacheFile::load(path, true);
    auto manager = build(profile, cache, true);
    ASSERT_TRUE(manager);
    EXPECT_TRUE(capture->has("brain no smart stats found in cache, initializing new state"));
    // Only the group's own name is checked, since the choice between m1 and DIRECT is left to the
    // group.
    EXPECT_EQ(fetch(*manager, "brain").back(), "brain");
    // get_outbound returns the general handler type; the cast reaches the smart group's own state.
    // The raw pointer is good only while the manager keeps the handler.
    auto* smart = dynamic_cast<proxy::group::SmartHandler*>(manager->get_outbound("brain").get());
    ASSERT_TRUE(smart);
    smart->save_stats();  // what the 30-second task writes
    learned = smart->state().learned;
    // One fetch gives one entry. This also keeps the later comparisons from passing on two empty
    // states.
    EXPECT_EQ(learned.site_stats.size(), 1u);
    runtime::sync_wait(ioc_, manager->shutdown());
    // Flushed after the manager has shut down, so the file is written when the group is done with
    // the cache.
    ASSERT_TRUE(cache->flush().ok());
  }
  auto cache = profile::CacheFile::load(path, true);
  auto stored = cache->get_smart_stats("brain");
  ASSERT_TRUE(stored);
  // Compares the stored entry by itself first, so a fault in saving can be told from one in
  // loading.
  EXPECT_EQ(decode_smart_stats(*stored), learned);
  auto manager = build(profile, cache, true);
  ASSERT_TRUE(manager);
  EXPECT_TRUE(capture->has("brain successfully loaded smart stats from cache"));
  auto* smart = dynamic_cast<proxy::group::SmartHandler*>(manager->get_outbound("brain").get());
  ASSERT_TRUE(smart);
  EXPECT_EQ(smart->state().learned, learned);
  // Traffic counters are not among the learned data: the first manager carried a page, yet the new
  // one starts without any.
  EXPECT_TRUE(smart->state().traffic_counters.empty());
  runtime::sync_wait(ioc_, manager->shutdown());

  // Without health checks nothing is loaded or saved.
  auto quiet = build(profile, cache, false);
  // Uses the same cache, which still holds the entry for brain, so an empty state shows that it
  // was not read.
  ASSERT_TRUE(quiet);
  auto* plain = dynamic_cast<proxy::group::SmartHandler*>(quiet->get_outbound("brain").get());
  EXPECT_TRUE(plain->state().learned.site_stats.empty());
}

// Two matters in one test: valid data must survive encoding unchanged, and an incomplete entry
// must be refused as a whole.
TEST(SmartStatsCache, AMalformedEntryStartsAfresh) {
  proxy::group::SmartStateData data;
  data.penalty["a"] = {2.5, 1800000000};
  data.site_stats["a"]["example.com"] = {{12.5, 30}, {true, false, true}, 1800000001};
  auto node = encode_smart_stats(data);
  EXPECT_EQ(decode_smart_stats(node), data);
  // Goes on through the text form of the database as well, since fractions such as 2.5, booleans
  // and large timestamps could change when written out and parsed back.
  auto text = profile::write_db(profile::Db{{}, {}, {}, {{"g", node}}, {}});
  auto read = profile::parse_db(text);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(decode_smart_stats(read->smart_stats.at("g")), data);

  log::ScopedCapture capture;
  auto missing = config::yaml::Node::mapping();
  // The entry has a penalty table but no site statistics. Decoding gives nullopt and a log
  // message, not a half-filled state.
  missing.insert(config::yaml::Node::string("penalty"), config::yaml::Node::mapping());
  EXPECT_EQ(decode_smart_stats(missing), std::nullopt);
  EXPECT_TRUE(capture->contains("stored smart stats are malformed"));
}

}  // namespace
}  // namespace skarn::app::outbound
