/*
 * Builds resolvers from profile text and checks them by what they answer. Where the choice of
 * nameserver matters, local dnsmasq processes give different addresses for the same names, so the
 * address that comes back tells which server was used; those tests are skipped if dnsmasq is not
 * installed. The other tests do without a working nameserver: they look at the resolver's kind,
 * its warnings and errors, or the addresses its fake-IP pool hands out. The Engine fixture
 * supplies the directory, io_context and profile cache that a build needs.
 */
#include "skarn-lib/app/dns/resolver/resolver_builder.h"

#include <gtest/gtest.h>

#include "skarn-lib/app/geodata/mmdb_fixture.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/config/load_config.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::dns {
namespace {

namespace t = proxy::testing;
namespace ip = boost::asio::ip;

// Takes a whole profile, not just the DNS section, because the top-level "hosts" table also ends
// up in the returned config.
config::DnsConfig dns_of(const std::string& yaml) {
  auto loaded = config::load_config(config::ConfigSource::text(yaml));
  EXPECT_TRUE(loaded.ok()) << loaded.error().display();
  return std::move(loaded).value().dns;
}

// The members depend on their order: the cache file lies in `dir`, so the directory is declared
// first and removed last.
struct Engine {
  t::TempDir dir;
  asio::io_context ioc;
  app::profile::CacheFilePtr cache = app::profile::CacheFile::load(dir.path() / "cache.db", false);

  // Fills in the fixture's cache when the caller gave none, so the error for a missing cache
  // cannot be provoked through this helper.
  Result<DnsResolverPtr> build(const config::DnsConfig& dns, ResolverInputs inputs = {}) {
    if (!inputs.cache) inputs.cache = cache;
    return runtime::sync_wait(ioc, build_resolver(dns, std::move(inputs)));
  }
  // Folds the three outcomes into one string for easy comparison: the address, "none" for a lookup
  // that succeeded without one, or "error: " and the text. The fake-IP tests pass `enhanced` as
  // true to get pool addresses.
  std::string resolve_v4(DnsResolver& resolver, const std::string& host, bool enhanced = false) {
    auto found = runtime::sync_wait(ioc, resolver.resolve_v4(host, enhanced));
    if (!found.ok()) return "error: " + found.error().text();
    return *found ? (*found)->to_string() : "none";
  }
};

TEST(ResolverBuilder, ANameserverGivenByNameIsFoundThroughTheDefaultNameservers) {
  auto bootstrap = t::Dnsmasq::start({"/ns.skarn.test/127.0.0.1", "/skarn.test/10.9.9.9"});
  auto main = t::Dnsmasq::start({"/skarn.test/10.1.2.3"});
  if (!bootstrap || !main) GTEST_SKIP() << "dnsmasq is not installed";
  Engine engine;
  log::ScopedCapture capture(log::Level::Debug);
  auto dns = dns_of("dns:\n  enable: true\n  default-nameserver: [\"udp://127.0.0.1:" + std::to_string(bootstrap->port) +
                    "\"]\n  nameserver: [\"tcp://ns.skarn.test:" + std::to_string(main->port) +
                    "\"]\nhosts:\n  pinned.skarn.test: 10.7.7.7\n");
  auto built = engine.build(dns);
  ASSERT_TRUE(built.ok()) << built.error().display();
  auto& resolver = **built;
  EXPECT_EQ(resolver.kind(), ResolverKind::Enhanced);
  EXPECT_FALSE(resolver.fake_ip_enabled());
  EXPECT_EQ(engine.resolve_v4(resolver, "www.skarn.test"), "10.1.2.3");
  EXPECT_EQ(engine.resolve_v4(resolver, "pinned.skarn.test"), "10.7.7.7");
  EXPECT_TRUE(capture->has("building nameserver: TCP://ns.skarn.test:" + std::to_string(main->port) + "#None"))
      << fmt::format("{}", fmt::join(capture->messages(), "\n"));
}

TEST(ResolverBuilder, ModesAndConstructionErrors) {
  Engine engine;
  log::ScopedCapture capture(log::Level::Warn);
  auto off = engine.build(dns_of("ipv6: true\ndns:\n  enable: false\n  ipv6: true\n"));
  ASSERT_TRUE(off.ok());
  EXPECT_EQ((*off)->kind(), ResolverKind::System);
  EXPECT_TRUE((*off)->ipv6());

  auto fake = engine.build(dns_of("dns:\n  enable: true\n  enhanced-mode: fake-ip\n  fake-ip-range: 10.99.0.1/24\n"
                                  "  fake-ip-filter: [\"+.lan\"]\n  nameserver: [\"udp://127.0.0.1:9\"]\n"));
  ASSERT_TRUE(fake.ok()) << fake.error().display();
  EXPECT_TRUE((*fake)->fake_ip_enabled());
  EXPECT_EQ(engine.resolve_v4(**fake, "a.test", true), "10.99.0.2");
  EXPECT_EQ(engine.resolve_v4(**fake, "b.test", true), "10.99.0.3");

  // The mode is accepted but has no effect beyond the warning: the build succeeds and there is no
  // fake-IP pool.
  auto redir = engine.build(dns_of("dns:\n  enable: true\n  enhanced-mode: redir-host\n  nameserver: [\"udp://127.0.0.1:9\"]\n"));
  ASSERT_TRUE(redir.ok());
  EXPECT_FALSE((*redir)->fake_ip_enabled());
  EXPECT_TRUE(capture->has("dns redir-host is not supported and will not do anything"));

  // No usable proxy-server nameserver: one warning, the normal rules apply.
  auto proxied = engine.build(dns_of("dns:\n  enable: true\n  nameserver: [\"udp://127.0.0.1:9\"]\n  proxy-server-nameserver: [\"tcp://nowhere.invalid\"]\n"));
  // The top-level domain "invalid" is reserved and never resolves, so the only proxy-server
  // nameserver yields no client. The build must succeed all the same.
  ASSERT_TRUE(proxied.ok());
  EXPECT_TRUE(capture->has("no usable proxy-server-nameserver clients were initialized; proxy server domain "
                           "resolution will fall back to the main nameservers"));

  // Calls build_resolver directly, since Engine::build would put its own cache into the empty
  // inputs.
  ResolverInputs without;
  auto dns = dns_of("dns:\n  enable: true\n  nameserver: [\"udp://127.0.0.1:9\"]\n");
  auto refused = runtime::sync_wait(engine.ioc, build_resolver(dns, std::move(without)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "invalid config: enhanced resolver requires a cache store");
}

TEST(ResolverBuilder, FallbackFilterByCountryNetworkAndDomain) {
  if (!mmdb::testing::writer_available()) GTEST_SKIP() << "libmaxmind-db-writer-perl is not installed";
  auto main = t::Dnsmasq::start({"/cn.skarn.test/1.2.3.4", "/cnbogon.skarn.test/1.2.3.200",
                                 "/us.skarn.test/8.8.8.8", "/fb.skarn.test/1.2.3.5"});
  auto fallback = t::Dnsmasq::start({"/skarn.test/10.5.5.5"});
  if (!main || !fallback) GTEST_SKIP() << "dnsmasq is not installed";
  Engine engine;
  auto path = engine.dir.path() / "country.mmdb";
  ASSERT_TRUE(mmdb::testing::write_fixture(path, false));
  ResolverInputs inputs;
  // Here the cell already holds its database when the build starts, so the country filter can work
  // from the first lookup.
  inputs.country = mmdb::MmdbCell::holding(mmdb::open(path).value());
  auto dns = dns_of("dns:\n  enable: true\n  nameserver: [\"udp://127.0.0.1:" + std::to_string(main->port) +
                    "\"]\n  fallback: [\"udp://127.0.0.1:" + std::to_string(fallback->port) +
                    "\"]\n  fallback-filter:\n    geoip: true\n    geoip-code: CN\n    ipcidr: [1.2.3.128/25]\n"
                    "    domain: [\"+.fb.skarn.test\"]\n");
  log::ScopedCapture quiet;
  auto built = engine.build(dns, std::move(inputs));
  ASSERT_TRUE(built.ok()) << built.error().display();
  for (auto [name, expected] : {std::pair{"cn.skarn.test", "1.2.3.4"}, std::pair{"cnbogon.skarn.test", "10.5.5.5"},
                                std::pair{"us.skarn.test", "10.5.5.5"}, std::pair{"fb.skarn.test", "10.5.5.5"}}) {
    EXPECT_EQ(engine.resolve_v4(**built, name), expected) << name;
  }
}

TEST(ResolverBuilder, AHostKeyPutsTheMappingsIntoTheEncryptedFile) {
  Engine engine;
  auto dns = dns_of("dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [\"udp://127.0.0.1:9\"]\n");
  auto file = engine.dir.path() / "fake-ip-cache.v1";
  // Both runs use the same key, as the second has to read what the first one wrote.
  fakeip::CacheKey key{};
  key.fill(0x42);
  for (int run = 0; run < 2; ++run) {
    ResolverInputs inputs;
    inputs.fake_ip_cache = FakeIpCacheFile{file, key};
    // Local to the loop body, so the first resolver is gone before the second one loads the file.
    auto built = engine.build(dns, std::move(inputs));
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(engine.resolve_v4(**built, run == 0 ? "first.test" : "second.test", true),
              run == 0 ? "198.18.0.2" : "198.18.0.3");
    // In the second run this resolver was never asked for first.test, so the answer proves that
    // the mapping survived the rebuild.
    EXPECT_EQ(runtime::sync_wait(engine.ioc, (*built)->reverse_lookup(ip::make_address("198.18.0.2"))), "first.test");
  }  // each resolver writes its pending mappings as it goes
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace skarn::dns
