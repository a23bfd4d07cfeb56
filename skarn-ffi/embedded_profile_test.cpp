/*
 * Runs the profile checks and reshaping on configs loaded from YAML text and compares the
 * resulting fields or error texts. Most tests are plain data: load builds a config, the function
 * under test changes it in place, and the expectations read it back. The last test starts real
 * engine components from a reshaped config and drives them with sync_wait on an io_context of its
 * own. There the order matters: the nameserver's port must be known before the profile is written,
 * the reshape must come before start_components consumes the config, and the components stop
 * before the nameserver closes.
 */
#include "skarn-ffi/embedded_profile.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "skarn-ffi/start.h"
#include "skarn-lib/app/dns/testing/dns_peers.h"
#include "skarn-lib/app/engine/start_components.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/config/load_config.h"
#include "skarn-lib/proxy/testing/test_peers.h"

namespace skarn::ffi {
namespace {

// A profile that does not load is recorded as a non-fatal failure and yields a default config, so
// the calling test goes on and may fail again at its own checks.
config::InternalConfig load(const std::string& text) {
  auto c = config::load_config(config::ConfigSource::text(text));
  if (!c) {
    ADD_FAILURE() << text << ": " << c.error().display();
    return {};
  }
  return std::move(c).value();
}

TEST(EmbeddedProfile, RoutingModesMapBetweenNumberings) {
  EXPECT_EQ(internal_routing_mode(0), 1);  // rule
  EXPECT_EQ(internal_routing_mode(1), 0);  // global
  EXPECT_EQ(internal_routing_mode(2), 2);  // direct
  // Three lies past the last host mode. The empty result is what the flow family's routing-mode
  // call turns into an invalid-argument status.
  EXPECT_EQ(internal_routing_mode(3), std::nullopt);
}

TEST(EmbeddedProfile, RefusalsNameTheirReason) {
  struct Case {
    const char* profile;
    const char* reason;
  };
  // The second path is relative but still leaves the container: a, back up, then up once more. The
  // Trojan case keeps its key inline so that the certificate path is what gets refused.
  const Case cases[] = {
      {"geosite: /abs/geosite.dat\n", "geodata paths must stay inside the app container"},
      {"asn-mmdb: a/../../x.mmdb\n", "geodata paths must stay inside the app container"},
      {"proxy-providers:\n  p:\n    type: file\n    path: p.yaml\n    health-check: {enable: false, url: \"http://a\", interval: 300}\n", "file-backed proxy providers are unavailable in embedded mode"},
      {"proxies:\n  - {name: t, type: trojan, server: a, port: 1, password: x, tls-cert: cert.pem, tls-key: \"-----BEGIN KEY\"}\n",
       "Trojan tls-cert must be inline PEM"},
      {"proxies:\n  - {name: h, type: hysteria2, server: a, port: 1, password: x, skip-cert-verify: false, ca: ca.pem}\n",
       "Hysteria2 ca file paths are unavailable; use ca-str"},
      {"proxies:\n  - {name: s, type: ssh, server: a, port: 22, username: u, private-key: id_ed25519}\n",
       "SSH private-key must be inline PEM"},
  };
  for (const auto& c : cases) {
    // Loaded anew for each case because the check takes the config by mutable reference and may
    // fill in paths.
    auto config = load(c.profile);
    auto checked = validate_embedded_profile(config, false);
    ASSERT_FALSE(checked) << c.profile;
    EXPECT_EQ(checked.error().display(), c.reason) << c.profile;
  }
}

TEST(EmbeddedProfile, GeoRulesGetDefaultDatabasesAndRemoteProvidersContainerPaths) {
  // The profile names no database file, so both defaults must come from the rules. The only
  // geosite condition sits inside an AND, in lower case and padded with spaces, which a search of
  // top-level rules alone would miss.
  auto config = load(
      "rule-providers:\n  remote:\n    type: http\n    behavior: domain\n    url: http://example.com/r.yaml\n"
      "rules:\n  - GEOIP,CN,DIRECT\n  - AND,((NETWORK,TCP),( geosite , cn )),DIRECT\n  - RULE-SET,remote,DIRECT\n  - MATCH,DIRECT\n");
  ASSERT_TRUE(validate_embedded_profile(config, false));
  EXPECT_EQ(config.general.mmdb, "Country.mmdb");
  EXPECT_EQ(config.general.geosite, "GeoSite.dat");
  const auto* remote = config.rule_providers.find("remote");
  ASSERT_TRUE(remote);
  // The file name comes from hashing the provider's name, not its URL.
  EXPECT_EQ(std::get<config::HttpRuleProviderDef>(*remote).path, "Providers/Rule/" + fnv1a_hex("remote") + ".yaml");
  EXPECT_EQ(fnv1a_hex(""), "cbf29ce484222325");
}

TEST(EmbeddedProfile, ReshapeForThePacketFlow) {
  auto config = load(
      "mixed-port: 7890\nexternal-controller: 127.0.0.1:9090\nsecret: s\nlog-level: debug\nmode: global\n"
      "dns:\n  enable: false\n  listen: 127.0.0.1:5353\n  default-nameserver: [1.1.1.1]\n  nameserver: [8.8.8.8]\n"
      "  fallback: [9.9.9.9]\n");
  EmbeddedReshape r;
  r.mtu = 1400;
  r.internal_mode = 1;
  // Fake-IP mode, the profile's own IPv6 setting, and respect-rules turned on.
  r.dns_policy = DnsPolicy{1, -1, 1};
  r.local_proxy = LocalProxy{7891, 7892};
  reshape_for_packet_flow(config, r);
  EXPECT_TRUE(config.dns.enable);
  EXPECT_EQ(config.dns.enhanced_mode, config::DnsMode::FakeIp);
  EXPECT_TRUE(config.dns.respect_rules);
  ASSERT_EQ(config.dns.nameserver.size(), 1u);
  EXPECT_EQ(config.dns.nameserver.size(), config.dns.default_nameserver.size());
  ASSERT_TRUE(config.dns.proxy_server_nameserver);
  EXPECT_EQ(config.dns.proxy_server_nameserver->size(), 1u);
  EXPECT_FALSE(config.dns.listen.udp);
  EXPECT_EQ(config.dns.fake_ip_reserved,
            (std::vector{boost::asio::ip::make_address_v4("198.18.0.1"), boost::asio::ip::make_address_v4("198.18.0.2")}));
  const auto& tun = std::get<config::TunOptions>(config.tun);
  EXPECT_TRUE(tun.enable);
  EXPECT_EQ(tun.device_id, "packet-flow://corvane");
  EXPECT_EQ(tun.mtu, 1400);
  EXPECT_TRUE(tun.dns_hijack);
  EXPECT_FALSE(config.general.external_controller);
  EXPECT_FALSE(config.general.secret);
  EXPECT_EQ(config.general.log_level, config::LogLevel::Off);
  // The profile says global; internal mode 1 from the reshape wins. The value 3 would have kept
  // global.
  EXPECT_EQ(config.general.mode, config::RunMode::Rule);
  EXPECT_FALSE(config.profile.store_selected);
  // The profile's own mixed port 7890 is gone. What remains are the two ports asked for through
  // LocalProxy, mixed first and SOCKS second.
  ASSERT_EQ(config.listeners.size(), 2u);
  EXPECT_EQ(config.listeners[0].common.name, "VESK-MIXED-IN");
  EXPECT_EQ(config.listeners[0].common.port, 7891);
  EXPECT_EQ(config.listeners[1].common.name, "VESK-SOCKS-IN");
  EXPECT_EQ(config.listeners[1].common.listen.to_string(), "127.0.0.1");
  EXPECT_FALSE(config.listeners[1].common.allow_lan);
}

// The host's "respect rules" turns rule routing on for the nameservers of
// a profile that had DNS off: a rule sends the nameserver's address to a
// SOCKS5 proxy (microsocks, connecting from 127.0.0.2), and the queries
// take it; "keep" leaves them going straight.
TEST(EmbeddedProfile, TheHostsRespectRulesRoutesTheNameserversByTheRules) {
  namespace t = proxy::testing;
  auto program = t::find_program("microsocks");
  if (!program) GTEST_SKIP() << "microsocks is not installed";
  const auto socks_port = t::free_port();
  t::ChildProcess socks({*program, "-i", "127.0.0.1", "-p", std::to_string(socks_port), "-b", "127.0.0.2"});
  ASSERT_TRUE(t::wait_for_tcp(socks_port));
  // Each pass builds its own io_context, nameserver and config, so peers recorded in one pass
  // cannot count in the other.
  for (std::int32_t respect : {1, -1}) {
    SCOPED_TRACE(respect);
    boost::asio::io_context ioc;
    auto nameserver = dns::testing::TcpResponder::start(ioc.get_executor());
    auto config = load(fmt::format(
        "proxies:\n  - {{name: socks, type: socks5, server: 127.0.0.1, port: {}}}\n"
        "dns:\n  enable: false\n  default-nameserver: [tcp://127.0.0.1:{}]\n"
        "rules:\n  - IP-CIDR,127.0.0.1/32,socks\n  - MATCH,DIRECT\n",
        socks_port, nameserver->port()));
    EmbeddedReshape r;
    r.dns_policy = DnsPolicy{-1, -1, respect};
    reshape_for_packet_flow(config, r);
    t::TempDir dir;
    runtime::CancellationToken token;
    auto started = runtime::sync_wait(ioc, app::engine::start_components(std::move(config), dir.path(), token));
    ASSERT_TRUE(started) << started.error().display();
    auto answer = runtime::sync_wait(ioc, started->resolver->resolve("a.skarn.test", false));
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    // Without this check the loop below would pass on an empty list, even if no query had reached
    // the nameserver.
    ASSERT_FALSE(nameserver->peers().empty());
    for (const auto& peer : nameserver->peers()) EXPECT_EQ(peer, respect == 1 ? "127.0.0.2" : "127.0.0.1");
    // Stopped while this pass's io_context still exists, since sync_wait needs it to run the
    // shutdown.
    runtime::sync_wait(ioc, app::engine::stop_components(*started));
    nameserver->close();
  }
}

}  // namespace
}  // namespace skarn::ffi
