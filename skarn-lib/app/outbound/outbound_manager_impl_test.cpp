/*
 * Builds outbound managers from short YAML profiles and checks either the exact build error or
 * what the finished manager holds. Text goes through load_internal_config, inputs_from and create,
 * the coroutines being driven to their end by sync_wait on an io_context. One helper turns health
 * checks off and returns a manager that outlives the context it was built on; the other only
 * defers them and builds on the caller's context, where a test can start them later. The tests
 * then query the manager by name for its handlers, providers and selections.
 */
#include "skarn-lib/app/outbound/outbound_manager_impl.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>

#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/config/dns/fake_interfaces.h"
#include "skarn-lib/config/internal/load_internal_config.h"
#include "skarn-lib/proxy/group/selector.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::app::outbound {
namespace {

namespace asio = boost::asio;

// Ends with a newline and with the `proxies:` list still open, so a test can append another entry
// at the same two-space indent before it opens `proxy-groups:`. `bad` parses as a profile entry
// but does not convert to an outbound, so load_handlers leaves it out and a group naming it fails
// with "proxy bad not found".
constexpr const char* kProxies =
    "proxies:\n"
    "  - {name: s1, type: socks5, server: 127.0.0.1, port: 1080}\n"
    "  - {name: h1, type: http, server: 127.0.0.1, port: 3128}\n"
    "  - {name: bad, type: trojan, server: 127.0.0.1, port: 443, password: x, network: h2}\n";

// A fragment spliced between the braces of a provider definition. It is a std::string because
// joining it to the literals on both sides with + needs one operand that is not a plain character
// array.
const std::string kNoCheck = "health-check: {enable: false, url: 'http://x/', interval: 0}";

// Exactly one side is filled: a non-null manager with an empty error, or a null manager with the
// text that explains it.
struct Built {
  std::shared_ptr<OutboundManagerImpl> manager;
  std::string error;
};

// `profile` must be empty or end with a newline, since the `rules:` line is appended directly
// behind it. `cache` may be null, which means no stored selections.
Built build(const std::string& profile, profile::CacheFilePtr cache = nullptr) {
  config::testing::FakeInterfaces interfaces;
  auto loaded = config::load_internal_config(config::ConfigSource::text(profile + "rules: ['MATCH,DIRECT']\n"),
                                             interfaces);
  // The prefix tells a refusal by the profile loader from one by create(), which is returned as it
  // stands.
  if (!loaded.ok()) return {nullptr, "profile: " + loaded.error().display()};
  auto inputs = OutboundManagerImpl::inputs_from(*loaded);
  inputs.cache_store = std::move(cache);
  // The context below is destroyed on return while the manager lives on, so no periodic check may
  // be left running on it.
  inputs.run_health_checks = false;
  asio::io_context ioc;
  auto created = runtime::sync_wait(ioc, OutboundManagerImpl::create(std::move(inputs)));
  if (!created.ok()) return {nullptr, created.error().display()};
  return {std::move(created).value(), ""};
}

// Empty when `group` is not a selector, so comparing the result with a plain string fails both for
// a wrong selection and for a missing group. The snapshot is a coroutine, and any fresh context
// will do to run it.
std::optional<std::string> selected(OutboundManagerImpl& manager, const std::string& group) {
  auto handler = manager.get_selector_control(group);
  if (!handler) return std::nullopt;
  asio::io_context ioc;
  return runtime::sync_wait(ioc, handler->as_group()->snapshot()).selected;
}

TEST(OutboundManager, ProfilesGiveTheirBuildErrorOrGlobalsDefaultMember) {
  struct Case {
    const char* what;
    std::string profile;
    std::string error;            // empty: builds
    std::string global_selected;  // when it builds
  };
  // With kProxies and no groups the names are DIRECT, REJECT, s1, h1: the first that is not built
  // in is s1, GLOBAL's default. An empty profile has only the built-ins, so the first name,
  // DIRECT, is taken. `auto` comes before `pick` but is no select group, so `pick` wins. In the
  // loop of two, C lists A without being on the cycle, and so is absent from the message.
  const Case cases[] = {
      {"no groups, no proxies", "", "", "DIRECT"},
      {"no groups: the first configured proxy", kProxies, "", "s1"},
      {"the first select group even after a url-test group",
       std::string(kProxies) +
           "proxy-groups:\n"
           "  - {name: auto, type: url-test, proxies: [s1], url: 'http://x/generate_204', interval: 300}\n"
           "  - {name: pick, type: select, proxies: [h1, s1]}\n",
       "", "pick"},
      {"groups listed before they are defined",
       std::string(kProxies) +
           "proxy-groups:\n"
           "  - {name: A, type: select, proxies: [B, DIRECT]}\n"
           "  - {name: B, type: select, proxies: [s1]}\n",
       "", "A"},
      {"a loop of two groups",
       std::string(kProxies) +
           "proxy-groups:\n"
           "  - {name: A, type: select, proxies: [B]}\n"
           "  - {name: B, type: select, proxies: [A]}\n"
           "  - {name: C, type: select, proxies: [A]}\n",
       "invalid config: loop detected in proxy groups: [\"A\", \"B\"]", ""},
      {"a group listing itself",
       "proxy-groups:\n  - {name: A, type: select, proxies: [A, DIRECT]}\n",
       "invalid config: loop detected in proxy groups: [\"A\"]", ""},
      {"an empty group", "proxy-groups:\n  - {name: E, type: select, proxies: []}\n",
       "invalid config: proxy group E has no proxies", ""},
      {"a member whose conversion failed",
       std::string(kProxies) + "proxy-groups:\n  - {name: G, type: select, proxies: [s1, bad]}\n",
       "invalid config: proxy bad not found", ""},
      {"a reserved group name", "proxy-groups:\n  - {name: REJECT, type: select, proxies: [DIRECT]}\n",
       "invalid config: proxy group name `REJECT` is reserved", ""},
      {"a missing provider",
       "proxy-groups:\n  - {name: G, type: select, use: [nowhere]}\n",
       "invalid config: proxy provider `nowhere` referenced by group `G` was not found", ""},
      {"a dialer proxy naming nothing",
       "proxies:\n  - {name: s1, type: socks5, server: 127.0.0.1, port: 1080, dialer-proxy: gone}\n",
       "invalid config: connector gone not found", ""},
      {"dialer proxies in a circle",
       "proxies:\n"
       "  - {name: a, type: socks5, server: 127.0.0.1, port: 1080, dialer-proxy: b}\n"
       "  - {name: b, type: socks5, server: 127.0.0.1, port: 1081, dialer-proxy: a}\n",
       "invalid config: dialer proxy loop: a -> b -> a", ""},
      {"an HTTP provider with a bad URL",
       "proxy-providers:\n  p: {type: http, url: 'ftp://x/list.yaml', path: p.yaml, interval: 60, " + kNoCheck + "}\n",
       "invalid config: invalid URL for proxy provider p", ""},
      {"a file provider that cannot be read",
       "proxy-providers:\n  p: {type: file, path: missing-provider.yaml, " + kNoCheck + "}\n",
       "invalid config: proxy provider `p` could not be initialized", ""},
  };
  log::ScopedCapture quiet;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto built = build(c.profile);
    // rfind with position 0 can match only at the very start, which makes it a prefix test, and 9
    // is the length of "profile: ". So "profile: invalid config: x" is compared as "invalid
    // config: x".
    if (!c.error.empty()) {
      // The profile check refuses some of these first, with the same text.
      auto error = built.error.rfind("profile: ", 0) == 0 ? built.error.substr(9) : built.error;
      // A build that unexpectedly succeeds has an empty error and fails here too. EXPECT lets the
      // remaining cases run.
      EXPECT_EQ(error, c.error);
      continue;
    }
    // ASSERT leaves the whole test, not just this case, because the next line dereferences the
    // manager.
    ASSERT_TRUE(built.manager) << built.error;
    EXPECT_EQ(selected(*built.manager, "GLOBAL"), c.global_selected);
  }
}

// Every protocol has its outbound now: a ShadowQUIC entry joins the groups
// that name it (its connects fail later, at the session, not at the build).
TEST(OutboundManager, MembersOfTheLastProtocolsToLandJoinTheirGroups) {
  log::ScopedCapture capture;
  // The `sso` line continues the proxy list of kProxies, so it has to come before `proxy-groups:`.
  auto built = build(std::string(kProxies) +
                     "  - {name: sso, type: shadowquic, server: 127.0.0.1, port: 443, password: pw, username: u, server-name: s}\n"
                     "proxy-groups:\n"
                     "  - {name: auto, type: url-test, proxies: [s1], url: 'http://x/generate_204', interval: 300}\n"
                     "  - {name: mixed, type: select, proxies: [sso, s1]}\n"
                     "  - {name: later, type: select, proxies: [auto, sso]}\n");
  ASSERT_TRUE(built.manager) << built.error;
  asio::io_context ioc;
  // The order is that of the group's own list: `sso` comes first although s1 is defined before it.
  EXPECT_EQ(runtime::sync_wait(ioc, built.manager->get_outbound("mixed")->as_group()->members()),
            (std::vector<std::string>{"sso", "s1"}));
  EXPECT_EQ(runtime::sync_wait(ioc, built.manager->get_outbound("later")->as_group()->members()),
            (std::vector<std::string>{"auto", "sso"}));
  EXPECT_EQ(built.manager->get_outbound("auto")->proto(), proxy::OutboundType::UrlTest);
  EXPECT_EQ(built.manager->get_outbound("sso")->proto(), proxy::OutboundType::ShadowQuic);
  // `bad` is still left out of this build, but for a failed conversion, which must not be reported
  // as a protocol without an outbound.
  EXPECT_FALSE(capture->contains("has no handler yet"));
}

// Calls the sort directly, so the refusal is shown to come from it and not from the profile
// loader.
TEST(OutboundManager, TwoSameNamedGroupsAreRefusedBeforeAnythingIsBuilt) {
  config::OutboundGroupProtocol group;
  // DIRECT is not a group, so these definitions hold no loop and the repeated name is the only
  // thing that can fail.
  group.kind = config::group::Select{config::GroupCommon{"twice", std::vector<std::string>{"DIRECT"}}};
  std::vector<config::OutboundGroupProtocol> defs = {group, group};
  auto sorted = proxy_groups_dag_sort(defs);
  ASSERT_FALSE(sorted.ok());
  EXPECT_EQ(sorted.error().display(), "invalid config: duplicate proxy group name: twice");
}

TEST(OutboundManager, TablesHoldGroupsProvidersAndSelectorsUnderTheirNames) {
  log::ScopedCapture quiet;
  auto built = build(std::string(kProxies) +
                     "proxy-groups:\n"
                     "  - {name: pick, type: select, proxies: [h1, s1], url: 'http://t/204', icon: 'i.png'}\n"
                     "  - {name: outer, type: select, proxies: [pick, DIRECT]}\n");
  ASSERT_TRUE(built.manager) << built.error;
  auto& m = *built.manager;
  for (const char* name : {"DIRECT", "REJECT", "s1", "h1", "pick", "outer", "GLOBAL"}) {
    EXPECT_TRUE(m.get_outbound(name)) << name;
  }
  // The entry that did not convert gives a null handler, not an error.
  EXPECT_FALSE(m.get_outbound("bad"));
  EXPECT_TRUE(m.get_selector_control("pick"));
  EXPECT_TRUE(m.get_selector_control("GLOBAL"));
  // s1 is a known outbound, yet a select request may not change it, so the answer is null as for
  // an unknown name.
  EXPECT_FALSE(m.get_selector_control("s1"));
  std::vector<std::string> providers;
  for (const auto& [name, p] : m.providers()) providers.push_back(name);
  // The map iterates by key, hence alphabetical order and not profile order. GLOBAL's list appears
  // as "default", and single proxies have no provider.
  EXPECT_EQ(providers, (std::vector<std::string>{"default", "outer", "pick"}));

  asio::io_context ioc;
  auto global = m.get_outbound("GLOBAL")->as_group();
  // GLOBAL lists everything in profile order, itself left out.
  EXPECT_EQ(runtime::sync_wait(ioc, global->members()),
            (std::vector<std::string>{"DIRECT", "REJECT", "s1", "h1", "pick", "outer"}));
  // The handler returned here is a temporary, but the raw pointer stays valid after it: the
  // manager's own table still owns the group for as long as `built` lives.
  auto* pick = dynamic_cast<proxy::group::GroupView*>(m.get_outbound("pick").get());
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->get_latency_test_url(), "http://t/204");
  EXPECT_EQ(pick->get_icon(), "i.png");
  // Nothing is stored for `outer`, so it starts at its first member.
  EXPECT_EQ(selected(m, "outer"), "pick");
}

TEST(OutboundManager, LoadBalanceGroupsAnswerUdpAsTheirDefinitionSays) {
  log::ScopedCapture quiet;
  // `lb` leaves `udp` out and must answer true. `lb-seq` is written as a sequence, its fields
  // given by position and without any true or false among them, and must answer the same.
  auto built = build(std::string(kProxies) +
                     "proxy-groups:\n"
                     "  - {name: lb-tcp, type: load-balance, proxies: [s1], url: 'http://t/', interval: 0, udp: false}\n"
                     "  - {name: lb, type: load-balance, proxies: [s1], url: 'http://t/', interval: 0}\n"
                     "  - [load-balance, lb-seq, [s1], ~, 'http://t/', 0, ~, round-robin, ~]\n");
  ASSERT_TRUE(built.manager) << built.error;
  asio::io_context ioc;
  EXPECT_FALSE(runtime::sync_wait(ioc, built.manager->get_outbound("lb-tcp")->support_udp()));
  EXPECT_TRUE(runtime::sync_wait(ioc, built.manager->get_outbound("lb")->support_udp()));
  EXPECT_TRUE(runtime::sync_wait(ioc, built.manager->get_outbound("lb-seq")->support_udp()));
}

TEST(OutboundManager, StoredSelectionsComeBackFromTheCacheFile) {
  log::ScopedCapture quiet;
  // Declared before the caches, so it is destroyed after them.
  proxy::testing::TempDir dir;
  const auto path = dir.path() / "cache.db";
  const std::string profile = std::string(kProxies) +
                              "proxy-groups:\n"
                              "  - {name: pick, type: select, proxies: [s1, h1]}\n";
  {
    auto cache = profile::CacheFile::load(path, true);
    // Both stored values differ from what an empty store would give: `pick` would start at s1, and
    // GLOBAL would take `pick`. Seeing h1 and REJECT later therefore proves that the file was
    // read.
    cache->set_selected("pick", "h1");
    cache->set_selected("GLOBAL", "REJECT");
    // The cache opened after this block reads the same path, so the selections must have reached
    // the file by now.
    ASSERT_TRUE(cache->flush().ok());
  }
  auto cache = profile::CacheFile::load(path, true);
  auto built = build(profile, cache);
  ASSERT_TRUE(built.manager) << built.error;
  EXPECT_EQ(selected(*built.manager, "pick"), "h1");
  EXPECT_EQ(selected(*built.manager, "GLOBAL"), "REJECT");

  // A stored name that is no longer an outbound: the first member, not the
  // default member.
  cache->set_selected("GLOBAL", "gone");
  // No flush is needed this time, as the next build is handed this same cache object.
  cache->set_selected("pick", "gone");
  auto again = build(profile, cache);
  ASSERT_TRUE(again.manager) << again.error;
  // The two fallbacks give different answers here: the default member would be `pick`, the first
  // select group, while GLOBAL's first member is DIRECT.
  EXPECT_EQ(selected(*again.manager, "GLOBAL"), "DIRECT");
  EXPECT_EQ(selected(*again.manager, "pick"), "s1");
}

TEST(OutboundManager, ProxiesWithTheSameDialerProxyShareOneConnector) {
  // A connector holds the handler it dials through: two proxies dialing
  // through "hop" add one owner of it, not two.
  log::ScopedCapture quiet;
  // `dial` is inserted before the closing brace of both entries. With an empty string the two
  // profiles differ in nothing but the dialer key, so other owners of `hop` cancel out in the
  // comparison.
  auto profile = [](const char* dial) {
    return std::string("proxies:\n  - {name: hop, type: socks5, server: 127.0.0.1, port: 1080}\n") +
           "  - {name: a, type: socks5, server: 127.0.0.1, port: 1081" + dial + "}\n" +
           "  - {name: b, type: http, server: 127.0.0.1, port: 3128" + dial + "}\n";
  };
  auto plain = build(profile(""));
  auto chained = build(profile(", dialer-proxy: hop"));
  ASSERT_TRUE(plain.manager && chained.manager) << plain.error << chained.error;
  // Each get_outbound call returns a temporary that counts as one more owner, once on each side,
  // so it drops out of the difference. A connector per proxy would give 2.
  EXPECT_EQ(chained.manager->get_outbound("hop").use_count() - plain.manager->get_outbound("hop").use_count(), 1);
}

}  // namespace
}  // namespace skarn::app::outbound

namespace skarn::app::outbound {
namespace {

// A manager over kProxies and `groups`, its groups' checks held (nothing is
// dialled until start_health_checks); null with `error` set when it fails.
std::shared_ptr<OutboundManagerImpl> held_checks_manager(asio::io_context& ioc, const std::string& groups,
                                                         std::string& error) {
  config::testing::FakeInterfaces interfaces;
  // `groups` must hold list entries indented by two spaces and end with a newline, because
  // `rules:` follows directly.
  auto loaded = config::load_internal_config(
      config::ConfigSource::text(std::string(kProxies) + "proxy-groups:\n" + groups + "rules: ['MATCH,DIRECT']\n"),
      interfaces);
  if (!loaded.ok()) {
    error = loaded.error().display();
    return nullptr;
  }
  auto inputs = OutboundManagerImpl::inputs_from(*loaded);
  inputs.defer_health_checks = true;
  // Runs on the caller's context, which has to outlive the manager since the held checks may later
  // be started there.
  auto created = runtime::sync_wait(ioc, OutboundManagerImpl::create(std::move(inputs)));
  if (!created.ok()) {
    error = created.error().display();
    return nullptr;
  }
  return std::move(created).value();
}

// A start builds its groups with their checks held, so that a large group's
// first pass (a connection per member) does not run inside the start; the
// checks begin when the start lets them.
TEST(OutboundManager, HeldGroupChecksBeginOnlyWhenStarted) {
  // Declared before the manager, so that it is destroyed after it.
  asio::io_context ioc;
  std::string error;
  auto manager = held_checks_manager(
      ioc, "  - {name: auto, type: url-test, proxies: [s1, h1], url: 'http://127.0.0.1:9/', interval: 300}\n", error);
  ASSERT_TRUE(manager) << error;
  const auto& check = manager->providers().at("auto")->health_check();
  ASSERT_TRUE(check);

  // A context that has run out of work stays stopped, and poll() would then return without running
  // anything. Without the restart, zero ticks would prove nothing.
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(check->ticks(), 0u) << "a held check ran during the build";

  manager->start_health_checks(ioc.get_executor());
  manager->start_health_checks(ioc.get_executor());  // once: a second call starts nothing more
  ioc.restart();
  // Each round runs at most one handler or waits up to 10 ms, so the loop gives up after about 100
  // seconds at worst and ends as soon as the first tick is counted.
  for (int round = 0; round < 10000 && check->ticks() == 0; ++round) ioc.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(check->ticks(), 1u);
  // The started checks live on this context, so the manager is shut down while the context can
  // still run the coroutine.
  runtime::sync_wait(ioc, manager->shutdown());
}

// Every member of a group with its own `url` is checked there, DIRECT and a
// nested group included; a group without one uses the built-in URL.
TEST(OutboundManager, GroupMembersAreCheckedAtTheGroupsOwnUrl) {
  asio::io_context ioc;
  std::string error;
  auto manager = held_checks_manager(
      ioc,
      "  - {name: fast, type: url-test, proxies: [s1, DIRECT], url: 'http://127.0.0.1:9/a', interval: 300}\n"
      "  - {name: spare, type: fallback, proxies: [fast, DIRECT], url: 'http://127.0.0.1:9/b', interval: 300}\n"
      "  - {name: spread, type: load-balance, proxies: [spare, h1], url: 'http://127.0.0.1:9/c', interval: 0}\n"
      "  - {name: pick, type: select, proxies: [spare, DIRECT], url: 'http://127.0.0.1:9/d'}\n"
      "  - {name: plain, type: select, proxies: [pick, DIRECT]}\n",
      error);
  ASSERT_TRUE(manager) << error;
  // `spread` has interval 0 and `pick` gives no interval at all, yet both must still have a check
  // carrying their own URL. `plain` lists `pick` but does not inherit its URL.
  const std::pair<const char*, std::string> cases[] = {
      {"fast", "http://127.0.0.1:9/a"}, {"spare", "http://127.0.0.1:9/b"}, {"spread", "http://127.0.0.1:9/c"},
      {"pick", "http://127.0.0.1:9/d"}, {"plain", kDefaultTestUrl}};
  for (const auto& [group, url] : cases) {
    // A group's own list is a provider under the group's name, and its check holds the one URL
    // used for its members. The checks are never started here, so the test reads only how they
    // were set up.
    const auto& check = manager->providers().at(group)->health_check();
    ASSERT_TRUE(check) << group;
    EXPECT_EQ(check->url(), url) << group;
  }
  runtime::sync_wait(ioc, manager->shutdown());
}

}  // namespace
}  // namespace skarn::app::outbound
