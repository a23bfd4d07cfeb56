/*
 * Runs short YAML profiles through the conversion and checks the DnsConfig or the error that comes
 * out. The refused profiles sit in one table and are compared by their full error text, so the
 * wording of a message is pinned along with the rule behind it. The other tests look at converted
 * values, at entries that are dropped with a log message instead of an error, and at lookups in
 * the hosts trie.
 */
#include "skarn-lib/config/internal/dns_config.h"

#include <gtest/gtest.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/config/internal/convert_test_util.h"

namespace skarn::config {
namespace {

using testing::convert_text;
using testing::error_of;

// Only the first two profiles switch dns on; the rest leave `enable` at its default of false and
// still have to fail. A null nameserver list gives the same error as an empty one.
TEST(DnsConversion, ErrorsRunWhetherEnabledOrNot) {
  struct Case {
    const char* profile;
    const char* display;
  };
  const Case cases[] = {
      {"dns: {enable: true}", "invalid config: dns enabled, no nameserver specified"},
      {"dns: {enable: true, nameserver: ~}", "invalid config: dns enabled, no nameserver specified"},
      {"dns: {default-nameserver: []}", "invalid config: default nameserver empty"},
      {"dns: {default-nameserver: ~}", "invalid config: default nameserver empty"},
      {"dns: {default-nameserver: ['dhcp://en0']}", "invalid config: default dns must be ip address"},
      {"dns: {default-nameserver: [dns.google]}", "invalid config: default dns must be ip address"},
      {"dns: {fake-ip-range: 198.18.0.1}", "invalid config: invalid fake ip range"},
      {"dns: {proxy-server-nameserver: [system, system]}",
       "invalid config: proxy-server-nameserver has no usable entries (all skipped)"},
      {"dns: {nameserver-policy: {'bad.': 1.1.1.1}}", "invalid config: DNS ResolverRule invalid domain: bad."},
      {"dns: {nameserver-policy: {'a.com': 'quic://1.1.1.1'}}",
       "invalid config: DNS nameserver [0] unsupported scheme: quic"},
      {"dns: {edns-client-subnet: {}}", "invalid config: edns-client-subnet requires at least one of ipv4/ipv6"},
      {"dns: {edns-client-subnet: {ipv4: 'fd00::/8'}}",
       "invalid config: invalid edns-client-subnet ipv4 network: fd00::/8"},
      {"dns: {edns-client-subnet: {ipv6: 1.2.3.0/24}}",
       "invalid config: invalid edns-client-subnet ipv6 network: 1.2.3.0/24"},
      {"dns: {listen: 'localhost:53'}", "invalid config: invalid dns listen address: localhost:53"},
      {"dns: {listen: {tcp: '1.2.3.4'}}", "invalid config: invalid dns listen address: 1.2.3.4"},
      {"dns: {nameserver: ['udp://1.1.1.1?interface=wlan9']}",
       "invalid config: DNS nameserver [0] invalid interface: wlan9"},
  };
  // The profile is added to the message because the loop shares one assertion: a failure then
  // names the case it came from.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.profile), c.display) << c.profile;
}

TEST(DnsConversion, Values) {
  auto c = convert_text(R"(
ipv6: true
routing-mark: 5
profile: {store-fake-ip: true}
dns:
  enable: true
  ipv6: true
  nameserver: [system, 'tls://1.1.1.1?interface=en0', 'https://dns.example/dns-query#x']
  fallback: ['tcp://8.8.4.4:5353']
  default-nameserver: [system]
  proxy-server-nameserver: [9.9.9.9]
  nameserver-policy: {'+.corp.lan': 10.0.0.53, 'a.test': system}
  edns-client-subnet: {ipv4: 1.2.3.0/24}
  listen: ':53'
  fallback-filter: {geoip-code: cn, ipcidr: [240.0.0.0/4]}
  respect-rules: true
)");
  ASSERT_TRUE(c.ok()) << c.error().display();
  const auto& dns = c->dns;
  EXPECT_TRUE(dns.ipv6);
  // Three servers go in and two come out: "system" is dropped without an error, so the tls entry
  // moves up to index 0 and the https entry to index 1.
  ASSERT_EQ(dns.nameserver.size(), 2u);
  EXPECT_EQ(dns.nameserver[0].protocol, NameServerProtocol::DoT);
  EXPECT_EQ(dns.nameserver[0].interface->name, "en0");
  EXPECT_EQ(dns.nameserver[1].host_text(), "dns.example");
  EXPECT_EQ(dns.fallback[0].port, 5353);
  EXPECT_TRUE(dns.default_nameserver.empty());  // only "system": no error
  // An absent optional would mean that no list was given. A list whose entries are all skipped is
  // an error instead, as the `[system, system]` case of the table above shows.
  EXPECT_EQ(dns.proxy_server_nameserver->size(), 1u);
  // The "system" policy entry is dropped; the other stays.
  ASSERT_EQ(dns.nameserver_policy.size(), 1u);
  EXPECT_EQ(dns.nameserver_policy[0].first, "+.corp.lan");
  EXPECT_EQ(dns.nameserver_policy[0].second.host_text(), "10.0.0.53");
  // One of the two families is enough; only a subnet mapping with neither is refused.
  EXPECT_EQ(dns.edns_client_subnet->ipv4->to_string(), "1.2.3.0/24");
  EXPECT_EQ(dns.listen.udp->to_string(), "0.0.0.0:53");
  EXPECT_EQ(dns.fallback_filter.geoip_code, "CN");
  EXPECT_EQ(dns.fallback_filter.ipcidr->size(), 1u);
  EXPECT_EQ(dns.routing_mark, 5u);
  // This switch comes from the top-level `profile` mapping, not from `dns`. The next one is not
  // set there, so its true is the default.
  EXPECT_TRUE(dns.store_fake_ip);
  EXPECT_TRUE(dns.store_smart_stats);
  EXPECT_TRUE(dns.respect_rules);

  // ipv6 needs both switches.
  EXPECT_FALSE(convert_text("dns: {ipv6: true}")->dns.ipv6);
  // "system" only, with enable: passes the first check, ends empty.
  auto system_only = convert_text("dns: {enable: true, nameserver: [system]}");
  ASSERT_TRUE(system_only.ok());
  EXPECT_TRUE(system_only->dns.nameserver.empty());
}

TEST(DnsConversion, DroppedPolicyAndRangesAreLogged) {
  // Has to exist before convert_text runs, since the messages are logged during the conversion.
  log::ScopedCapture cap;
  auto c = convert_text("dns: {nameserver-policy: {'a.test': system}, fallback-filter: {ipcidr: [10.0.0.0/8, nope]}}");
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_TRUE(c->dns.nameserver_policy.empty());
  EXPECT_FALSE(c->dns.fallback_filter.ipcidr);
  EXPECT_TRUE(cap.sink().has("nameserver-policy entry a.test has no usable nameserver, skipping"));
  EXPECT_TRUE(cap.sink().has("invalid fallback-filter ipcidr entry nope, ip range filtering disabled"));
}

// Blanks and a trailing dot are trimmed from ' 192.168.1.1. ' before it is read as an address, and
// the trailing dot goes from names as well. An empty target and a blank key are skipped without
// failing the profile.
TEST(DnsConversion, HostsTrie) {
  auto c = convert_text(R"(
hosts:
  'router.lan.': ' 192.168.1.1. '
  '+.dev.test': '::1'
  'alias.test': 'target.test.'
  'empty.test': ''
  '  ': 1.1.1.1
)");
  ASSERT_TRUE(c.ok()) << c.error().display();
  // Puts the kind in front of the text, so that an address stored as a mere name would not pass
  // for an address.
  auto lookup = [&](const char* domain) -> std::string {
    auto* node = c->dns.hosts.search(domain);
    if (!node) return "<none>";
    const auto& v = *node->value();
    if (auto* ip = std::get_if<boost::asio::ip::address>(&v)) return "ip " + ip->to_string();
    return "name " + std::get<std::string>(v);
  };
  EXPECT_EQ(lookup("localhost"), "ip 127.0.0.1");
  EXPECT_EQ(lookup("router.lan"), "ip 192.168.1.1");
  // A '+.' key covers the bare domain as well as the names below it, hence the two lookups for one
  // entry.
  EXPECT_EQ(lookup("dev.test"), "ip ::1");
  EXPECT_EQ(lookup("x.dev.test"), "ip ::1");
  EXPECT_EQ(lookup("alias.test"), "name target.test");
  EXPECT_EQ(lookup("empty.test"), "<none>");
  EXPECT_EQ(c->dns.host_entries.size(), 4u);  // localhost and three stored

  // Turning use-hosts off leaves out the profile's entries, but the built-in localhost entry
  // stays.
  auto off = convert_text("{dns: {use-hosts: false}, hosts: {'a.test': 1.2.3.4}}");
  EXPECT_EQ(off->dns.hosts.search("a.test"), nullptr);
  EXPECT_NE(off->dns.hosts.search("localhost"), nullptr);
}

}  // namespace
}  // namespace skarn::config
