// Reading of the sections that the conversion reads from the profile's
// subtrees: listeners and inbound providers, DNS, tun, groups, providers.
#include <gtest/gtest.h>

#include "skarn-lib/common/utils/digest.h"
#include "skarn-lib/config/internal/convert_test_util.h"
#include "skarn-lib/config/yaml/parser.h"

namespace skarn::config {
namespace {

using testing::convert_text;
using testing::error_of;

// Only errors from reading the profile carry this prefix; the tun gateway errors tested below do
// not.
constexpr const char* kReadPrefix = "invalid config: could not parse config content: ";

// The reader's message without the prefix and the position.
std::string read_error(const std::string& text) {
  std::string e = error_of(text);
  // Searching backwards from position 0 can match only at the start, so a message without the
  // prefix stays whole. The position is cut at the last " at line ", which spares the same words
  // if they occur earlier, for example in a quoted value.
  if (e.rfind(kReadPrefix, 0) == 0) e = e.substr(std::string(kReadPrefix).size());
  auto at = e.rfind(" at line ");
  if (at != std::string::npos) e = e.substr(0, at);
  return e;
}

TEST(ListenerEntries, KindsDefaultsAndErrors) {
  // The star is quoted because a plain one begins an alias in YAML. The second and third entries
  // put `name` before `type`, so the kind must be found wherever its key stands.
  auto c = convert_text(R"(
listeners:
  - {type: socks, name: s, listen: '*', port: 1080}
  - {name: t, type: tunnel, listen: localhost, port: 5353, network: [udp], target: '1.1.1.1:53'}
  - {name: ss, type: shadowsocks, listen: '::', port: 8388, cipher: aes-256-gcm, password: p, udp: false,
     users: [{name: a, password: x}], fw-mark: 3, allow-lan: true}
inbound-providers:
  f: {type: file, path: in.yaml}
  h: {type: http, url: 'http://x/l.yaml', interval: 60, path: l.yaml}
)");
  ASSERT_TRUE(c.ok()) << c.error().display();
  ASSERT_EQ(c->listeners.size(), 3u);
  const auto& socks = c->listeners[0];
  // The entry leaves `udp` out and gets true; the shadowsocks entry below sets it to false, which
  // must win over a default.
  EXPECT_TRUE(std::get<inbound::Socks>(socks.kind).udp);
  EXPECT_FALSE(socks.common.allow_lan);
  // An absent mark stays empty instead of becoming zero, so it differs from a mark the profile
  // sets.
  EXPECT_FALSE(socks.common.fw_mark);
  // The word `localhost` is accepted for an address and comes out as the IPv4 loopback address.
  EXPECT_EQ(c->listeners[1].common.listen.to_string(), "127.0.0.1");
  EXPECT_EQ(std::get<inbound::Tunnel>(c->listeners[1].kind).target, "1.1.1.1:53");
  const auto& ss = std::get<inbound::Shadowsocks>(c->listeners[2].kind);
  EXPECT_FALSE(ss.udp);
  EXPECT_EQ(ss.users.size(), 1u);
  EXPECT_EQ(c->listeners[2].common.fw_mark, 3u);
  // The entry has no `name` of its own: the name comes from its key in the mapping.
  EXPECT_EQ(std::get<InboundFileProvider>(*c->inbound_providers.find("f")).name, "f");
  // A file provider may omit `interval`, while the last case below shows that an http provider may
  // not.
  EXPECT_FALSE(std::get<InboundFileProvider>(*c->inbound_providers.find("f")).interval);
  EXPECT_EQ(std::get<InboundHttpProvider>(*c->inbound_providers.find("h")).interval, 60u);

  struct Case {
    const char* profile;
    const char* message;
  };
  // A wrong value is reported at its own field, `listeners[0].port`, but a missing one at the
  // record that lacks it, `listeners[0]`. The quoted port is refused because text is not turned
  // into a number here, unlike the `interval` of a proxy group.
  const Case cases[] = {
      {"listeners: [{type: http, name: h, listen: '*', port: '7890'}]",
       "listeners[0].port: invalid type: string \"7890\", expected u16"},
      {"listeners: [{type: shadowsocks, name: s, listen: '*', port: 1, password: p}]",
       "listeners[0]: missing field `cipher`"},
      {"listeners: [{type: anytls, name: s, listen: '*', port: 1}]", "listeners[0]: missing field `password`"},
      {"listeners: [{type: http, name: s, port: 1}]", "listeners[0]: missing field `listen`"},
      {"listeners: [{name: s, listen: '*', port: 1}]", "listeners[0]: missing field `type`"},
      {"inbound-providers: {h: {type: http, url: 'http://x', path: p}}",
       "inbound-providers.h: missing field `interval`"},
  };
  for (const auto& k : cases) EXPECT_EQ(read_error(k.profile), k.message) << k.profile;
  // Looks for a fragment only, so the test need not repeat the list of known kinds that may
  // follow.
  EXPECT_NE(read_error("listeners: [{type: redir, name: s, listen: '*', port: 1}]").find("unknown variant `redir`"),
            std::string::npos);
  EXPECT_NE(read_error("listeners: [{type: http, name: s, listen: lan, port: 1}]").find("Invalid BindAddress value lan"),
            std::string::npos);
}

TEST(ListenerEntries, ProviderContent) {
  auto tree = yaml::parse_document("{listeners: [{type: mixed, name: m, listen: '*', port: 1}], extra: 1}");
  ASSERT_TRUE(tree.ok());
  // Calls the reader for provider content directly on a parsed document. The key `extra` beside
  // `listeners` must not cause an error.
  auto listeners = read_provider_scheme(*tree, yaml::Path());
  ASSERT_TRUE(listeners.ok());
  EXPECT_EQ(listeners->size(), 1u);
  auto empty_tree = yaml::parse_document("{other: 1}");
  // A document without `listeners` gives an empty list, not an error.
  EXPECT_TRUE(read_provider_scheme(*empty_tree, yaml::Path())->empty());
}

TEST(DnsSectionReader, DefaultsAndForms) {
  // A section that is absent, empty or null must give the same defaults.
  for (const char* profile : {"{}", "dns: {}", "dns: ~"}) {
    auto c = convert_text(profile);
    ASSERT_TRUE(c.ok()) << profile;
    EXPECT_FALSE(c->dns.enable);
    EXPECT_FALSE(c->dns.ipv6);
    EXPECT_EQ(c->dns.enhanced_mode, DnsMode::Normal);
    EXPECT_EQ(c->dns.fake_ip_range.to_string(), "198.18.0.1/16");
    ASSERT_EQ(c->dns.default_nameserver.size(), 2u);
    EXPECT_EQ(c->dns.default_nameserver[0].host_text(), "114.114.114.114");
    EXPECT_EQ(c->dns.default_nameserver[1].host_text(), "8.8.8.8");
  }
  auto listen = convert_text("dns: {listen: {udp: '127.0.0.1:53', doh: {addr: '0.0.0.0:443', hostname: d.lan}}}");
  ASSERT_TRUE(listen.ok()) << listen.error().display();
  EXPECT_EQ(listen->dns.listen.udp->to_string(), "127.0.0.1:53");
  EXPECT_EQ(listen->dns.listen.doh->hostname, "d.lan");
  // Listeners that the mapping does not name stay empty.
  EXPECT_FALSE(listen->dns.listen.tcp);
  auto filter = convert_text("dns: {fallback-filter: {geoip: false}, enhanced-mode: fake-ip}");
  EXPECT_FALSE(filter->dns.fallback_filter.geoip);
  // Setting one key of the filter leaves the defaults of the others in place.
  EXPECT_EQ(filter->dns.fallback_filter.geoip_code, "CN");
  EXPECT_EQ(filter->dns.enhanced_mode, DnsMode::FakeIp);

  // A number or a list of one fits no accepted form, so the message names only the enum. Inside
  // the mapping form the error is exact and points at the listener, as the `dot` case shows.
  EXPECT_EQ(read_error("dns: {listen: 53}"), "dns.listen: data did not match any variant of untagged enum DNSListen");
  EXPECT_EQ(read_error("dns: {listen: ['0.0.0.0:53']}"),
            "dns.listen: data did not match any variant of untagged enum DNSListen");
  EXPECT_EQ(read_error("dns: {listen: {dot: {ca-cert: c}}}"), "dns.listen.dot: missing field `addr`");
  EXPECT_NE(read_error("dns: {enhanced-mode: fakeip}").find("unknown variant `fakeip`"), std::string::npos);
  // An empty list is not taken for an empty section, though `{}` is.
  EXPECT_NE(read_error("dns: []").find("expected struct DNS"), std::string::npos);
}

TEST(TunSectionReader, KeysAndErrors) {
  // `device` is another spelling of `device-id`, and the null `routes` must read as an empty list.
  auto c = convert_text(
      "tun: {enable: true, device: tun7, gateway-v6: 'fd00::1/64', mtu: 1500, dns-hijack: [], routes: ~}");
  ASSERT_TRUE(c.ok()) << c.error().display();
  const auto& tun = std::get<TunOptions>(c->tun);
  EXPECT_EQ(tun.device_id, "tun7");
  EXPECT_EQ(tun.gateway_v6->to_string(), "fd00::1/64");
  EXPECT_EQ(tun.mtu, 1500);
  // A list turns hijacking on even when it is empty, as here; the boolean false on a later line
  // turns it off.
  EXPECT_TRUE(tun.dns_hijack);
  EXPECT_TRUE(tun.routes.empty());
  EXPECT_FALSE(std::get<TunOptions>(convert_text("tun: {enable: true, dns-hijack: false}")->tun).dns_hijack);
  // A null section gives default options, although a mapping without `enable` is refused just
  // below.
  EXPECT_TRUE(std::get<TunOptions>(convert_text("tun: ~")->tun).device_id.empty());

  EXPECT_EQ(read_error("tun: {device-id: x}"), "tun: missing field `enable`");
  // A null `enable` is reported as a value of the wrong type, not as a missing field.
  EXPECT_EQ(read_error("tun: {enable: ~}"), "tun.enable: invalid type: null, expected a boolean");
  // `device`, `device-url` and `device-id` all fill one field, so two of them together are a
  // duplicate. The message uses `device-id` even when that spelling comes first or the other one
  // is the second.
  EXPECT_EQ(read_error("tun: {enable: true, device: a, device-id: b}"), "tun: duplicate field `device-id`");
  EXPECT_EQ(read_error("tun: {enable: true, device-id: a, device-url: b}"), "tun: duplicate field `device-id`");
  // 70000 is above 65535, the largest u16, and must be refused, not wrapped round.
  EXPECT_EQ(read_error("tun: {enable: true, mtu: 70000}"), "tun.mtu: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(read_error("tun: {enable: true, dns-hijack: yes-please}"),
            "tun.dns-hijack: data did not match any variant of untagged enum DnsHijack");

  // A gateway that can't be parsed does not fail the conversion. The profile converts and `tun`
  // holds the error in place of the options, so the test takes it from the variant. This gateway
  // has no prefix length.
  auto gateway = convert_text("tun: {enable: true, gateway: 198.18.0.1}");
  EXPECT_EQ(std::get<SkarnError>(gateway->tun).display(),
            "invalid config: parse tun gateway: invalid IP address syntax");
  // An IPv4 network is refused for the IPv6 gateway. The message writes `gateway_v6` with an
  // underscore, unlike the key in the profile.
  auto v6 = convert_text("tun: {enable: true, gateway-v6: 10.0.0.1/8}");
  EXPECT_EQ(std::get<SkarnError>(v6->tun).display(),
            "invalid config: parse tun gateway_v6: invalid IP address syntax");
}

TEST(ProxyGroupEntries, KindsAndErrors) {
  auto c = convert_text(R"(
proxy-groups:
  - {name: s, type: select, proxies: [DIRECT]}
  - {name: r, type: relay}
  - {name: m, type: smart, site-stickiness: 1, bandwidth-weight: 0.5}
  - {name: u, type: url-test, url: 'http://t', interval: '300', tolerance: 50}
  - {name: l, type: load-balance, url: 'http://t', interval: 300, strategy: sticky-session, udp: true}
)");
  ASSERT_TRUE(c.ok()) << c.error().display();
  // The interval is quoted in the profile and must still come out as the number 300.
  EXPECT_EQ(std::get<group::UrlTest>(c->groups.find("u")->kind).interval, 300u);
  EXPECT_EQ(std::get<group::LoadBalance>(c->groups.find("l")->kind).strategy, LoadBalanceStrategy::StickySession);
  EXPECT_EQ(std::get<group::LoadBalance>(c->groups.find("l")->kind).udp, true);
  // The profile gives the integer 1, which a field of type double accepts.
  EXPECT_EQ(std::get<group::Smart>(c->groups.find("m")->kind).site_stickiness, 1.0);
  // A relay with nothing but a name converts, so `proxies` and `use` can both be left out.
  EXPECT_EQ(c->groups.find("r")->type_name(), "relay");

  struct Case {
    const char* profile;
    const char* fragment;
  };
  // Kinds and strategies must match to the letter: `Select` with a capital and the plural
  // `sticky-sessions` are unknown. For `url-test`, `url` and `interval` are both required, and the
  // tolerance has to fit in 16 bits.
  const Case cases[] = {
      {"proxy-groups: [{name: u, type: url-test, url: 'http://t'}]", "missing field `interval`"},
      {"proxy-groups: [{name: u, type: url-test, interval: 1}]", "missing field `url`"},
      {"proxy-groups: [{type: select}]", "missing field `name`"},
      {"proxy-groups: [{name: u, type: urltest}]", "unknown variant `urltest`"},
      {"proxy-groups: [{name: u, type: Select}]", "unknown variant `Select`"},
      {"proxy-groups: [{name: l, type: load-balance, url: u, interval: 1, strategy: sticky-sessions}]",
       "unknown variant `sticky-sessions`"},
      {"proxy-groups: [{name: u, type: url-test, url: u, interval: 1, tolerance: 70000}]",
       "invalid value: integer `70000`, expected u16"},
  };
  for (const auto& k : cases) EXPECT_NE(read_error(k.profile).find(k.fragment), std::string::npos) << k.profile;
}

TEST(ProviderEntries, KindsAndErrors) {
  auto c = convert_text(R"(
rule-providers:
  h: {type: http, url: 'http://x', behavior: classical, format: mrs}
  p: {type: inline, behavior: domain, payload: [a.com, b.com], name: ignored}
proxy-providers:
  f: {type: file, path: f.yaml, health-check: {enable: true, url: 'http://t', interval: 30, lazy: true}}
)");
  ASSERT_TRUE(c.ok()) << c.error().display();
  // The entry gives no `interval`, and for an http rule provider that means zero.
  EXPECT_EQ(std::get<HttpRuleProviderDef>(*c->rule_providers.find("h")).interval, 0u);
  // The rules were written under `payload`, the other spelling of `inline-rules`.
  EXPECT_EQ(std::get<InlineRuleProviderDef>(*c->rule_providers.find("p")).inline_rules->size(), 2u);
  // The key `p` wins; the `name: ignored` inside the entry has no effect.
  EXPECT_EQ(std::get<InlineRuleProviderDef>(*c->rule_providers.find("p")).name, "p");
  EXPECT_EQ(std::get<OutboundFileProvider>(*c->proxy_providers.find("f")).health_check.lazy, true);

  struct Case {
    const char* profile;
    const char* fragment;
  };
  // The http proxy provider without `interval` is refused, where the http rule provider above took
  // zero. Using `payload` and `inline-rules` together is a duplicate, even though the spellings
  // differ.
  const Case cases[] = {
      {"rule-providers: {f: {type: file, behavior: domain}}", "missing field `path`"},
      {"proxy-providers: {h: {type: http, url: u, path: p, health-check: {enable: true, url: u, interval: 1}}}",
       "missing field `interval`"},
      {"rule-providers: {f: {type: inline, behavior: domain, payload: [a], inline-rules: [b]}}",
       "duplicate field `inline-rules`"},
      {"rule-providers: {f: {type: inline, behavior: domain-set}}", "unknown variant `domain-set`"},
      {"rule-providers: {f: {type: file, path: p, behavior: domain, format: yml}}", "unknown variant `yml`"},
      {"rule-providers: {f: {type: HTTP, url: u, behavior: domain}}", "unknown variant `HTTP`"},
      {"proxy-providers: {f: {type: file, path: p, health-check: {url: u, interval: 1}}}", "missing field `enable`"},
      {"proxy-providers: {f: {type: inline, path: p}}", "unknown variant `inline`"},
  };
  for (const auto& k : cases) EXPECT_NE(read_error(k.profile).find(k.fragment), std::string::npos) << k.profile;
}

// The read errors of `cases`, exactly (without position).
struct ExactCase {
  const char* profile;
  const char* message;
};
void expect_read_errors(std::initializer_list<ExactCase> cases) {
  // The profile is added to the failure text to show which case broke; the loop then goes on with
  // the rest.
  for (const auto& k : cases) EXPECT_EQ(read_error(k.profile), k.message) << k.profile;
}

TEST(DnsSectionReader, ListenersAsSequences) {
  // The outer list has five places in fixed order: udp, tcp, doh, dot, doh3. A null leaves its
  // listener empty. The inner listeners mix both forms, a mapping for doh and a list for dot.
  auto c = convert_text(
      "dns: {listen: [~, '127.0.0.1:5353', {addr: ':443', hostname: d.lan}, ['127.0.0.1:853', cert, key], ~]}");
  ASSERT_TRUE(c.ok()) << c.error().display();
  const auto& listen = c->dns.listen;
  EXPECT_FALSE(listen.udp);
  EXPECT_EQ(listen.tcp->to_string(), "127.0.0.1:5353");
  // The address was written as `:443`; without a host it stands for 0.0.0.0.
  EXPECT_EQ(listen.doh->addr.to_string(), "0.0.0.0:443");
  EXPECT_EQ(listen.doh->hostname, "d.lan");
  EXPECT_EQ(listen.dot->addr.to_string(), "127.0.0.1:853");
  EXPECT_EQ(listen.dot->certificate, "cert");
  EXPECT_EQ(listen.dot->key, "key");
  EXPECT_FALSE(listen.doh3);

  // Here the outer form is a mapping and the inner one a list. The hostname is the fourth place,
  // and the nulls before it leave optional values such as the certificate unset.
  auto doh = convert_text("dns: {listen: {doh3: ['127.0.0.1:443', ~, ~, h3.lan]}}");
  ASSERT_TRUE(doh.ok()) << doh.error().display();
  EXPECT_EQ(doh->dns.listen.doh3->hostname, "h3.lan");
  EXPECT_FALSE(doh->dns.listen.doh3->certificate);

  // A listener given as a list needs its full count, 3 for dot and 4 for doh, even where a place
  // may be null. Its address may not be null or a number, and the error then points at place 0.
  expect_read_errors({
      {"dns: {listen: {dot: ['127.0.0.1:853']}}",
       "dns.listen.dot: invalid length 1, expected struct DotListenDef with 3 elements"},
      {"dns: {listen: {doh: [a, b, c, d, e]}}",
       "dns.listen.doh: invalid length 5, expected struct DohListenDef with 4 elements"},
      {"dns: {listen: {dot: [~, c, k]}}", "dns.listen.dot[0]: invalid type: null, expected a string"},
      {"dns: {listen: {dot: [1, c, k]}}", "dns.listen.dot[0]: invalid type: integer `1`, expected a string"},
      // A sequence that is not the five listeners matches neither form.
      {"dns: {listen: ['0.0.0.0:53', '0.0.0.0:53']}",
       "dns.listen: data did not match any variant of untagged enum DNSListen"},
      {"dns: {listen: [a, b, c, d, e, f]}", "dns.listen: data did not match any variant of untagged enum DNSListen"},
  });
}

TEST(DnsSectionReader, TaggedValuesAreReadThroughTheirTag) {
  // Tags stand on the section, on mappings, lists, list items and plain values. Each value must
  // read as if the tag were not there, so `!flag true` is still a boolean.
  auto c = convert_text(R"(
dns: !dns
  enable: !flag true
  nameserver: !list [!ip 223.5.5.5]
  enhanced-mode: !mode fake-ip
  fallback-filter: !filter {geoip: !flag false, ipcidr: [!net 10.0.0.0/8]}
  nameserver-policy: {'+.corp.example': !ns '10.0.0.53'}
  listen: !listen {udp: !addr '127.0.0.1:53'}
)");
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_TRUE(c->dns.enable);
  ASSERT_EQ(c->dns.nameserver.size(), 1u);
  EXPECT_EQ(c->dns.enhanced_mode, DnsMode::FakeIp);
  EXPECT_FALSE(c->dns.fallback_filter.geoip);
  ASSERT_TRUE(c->dns.fallback_filter.ipcidr);
  EXPECT_EQ(c->dns.fallback_filter.ipcidr->size(), 1u);
  EXPECT_EQ(c->dns.nameserver_policy.size(), 1u);
  EXPECT_EQ(c->dns.listen.udp->to_string(), "127.0.0.1:53");
  // A tag without content still names the mode.
  EXPECT_EQ(convert_text("dns: {enhanced-mode: !redir-host }")->dns.enhanced_mode, DnsMode::RedirHost);

  // A tag does not convert its value: `yes` stays a string and is refused as a boolean, with the
  // path and message in the usual form.
  expect_read_errors({
      {"dns: {enable: !flag yes}", "dns.enable: invalid type: string \"yes\", expected a boolean"},
      {"dns: {enhanced-mode: !mode fakeip}",
       "dns.enhanced-mode: unknown variant `fakeip`, expected one of `normal`, `fake-ip`, `redir-host`"},
  });
}

TEST(ProxyGroupEntries, SequenceForm) {
  // The first element is the type and the others follow the declaration order of the record. For
  // `select` that is name, proxies, use, udp, url, icon, so `true` in the fifth place sets `udp`.
  auto c = convert_text(R"(
proxy-groups:
  - [select, pick, [DIRECT, auto], ~, true, ~, ~]
  - [url-test, auto, [DIRECT], ~, 'http://t/', '300', true, 50, ~]
  - [relay, chain, [DIRECT], ~, icon.png, ~]
  - [smart, brain, ~, false, ~, ~, ~, ~, 3, 0.5, 2]
  - [load-balance, lb, ~, ~, 'http://t/', 60, ~, round-robin, ~]
  - [fallback, fb, ~, ~, 'http://t/', 60, ~, ~]
)");
  ASSERT_TRUE(c.ok()) << c.error().display();
  const auto& pick = std::get<group::Select>(c->groups.find("pick")->kind);
  EXPECT_EQ(pick.common.proxies, (std::vector<std::string>{"DIRECT", "auto"}));
  EXPECT_EQ(pick.udp, true);
  EXPECT_FALSE(pick.common.url);
  const auto& auto_test = std::get<group::UrlTest>(c->groups.find("auto")->kind);
  EXPECT_EQ(auto_test.common.url, "http://t/");
  EXPECT_EQ(auto_test.interval, 300u);
  EXPECT_EQ(auto_test.lazy, true);
  EXPECT_EQ(auto_test.tolerance, 50);
  // In a relay the icon stands before the url, hence the fourth value after the type.
  EXPECT_EQ(std::get<group::Relay>(c->groups.find("chain")->kind).common.icon, "icon.png");
  // After the name come proxies, udp, use, lazy, icon and url, so `false` is `udp` and the four
  // nulls cover use to url. The numbers 3, 0.5 and 2 are then the last three fields.
  const auto& brain = std::get<group::Smart>(c->groups.find("brain")->kind);
  EXPECT_EQ(brain.udp, false);
  EXPECT_EQ(brain.max_retries, 3u);
  EXPECT_EQ(brain.site_stickiness, 0.5);
  EXPECT_EQ(brain.bandwidth_weight, 2.0);
  EXPECT_EQ(std::get<group::LoadBalance>(c->groups.find("lb")->kind).strategy, LoadBalanceStrategy::RoundRobin);
  EXPECT_EQ(std::get<group::Fallback>(c->groups.find("fb")->kind).interval, 60u);
  // The group written last in the profile is also the last outbound name.
  EXPECT_EQ(c->outbound_names.back(), "fb");

  // Lengths do not count the type but indices do: `[select, pick]` has length 1, while the null
  // url of the fallback group is at index 4. Optional fields still need their place, so a list
  // that stops early is refused. The load-balance record has eight elements because `udp` is not
  // among them.
  expect_read_errors({
      {"proxy-groups: [[select, pick]]",
       "proxy-groups[0]: invalid length 1, expected struct OutboundGroupSelect with 6 elements"},
      {"proxy-groups: [[relay, a, ~, ~, ~, ~, ~]]",
       "proxy-groups[0]: invalid length 6, expected struct OutboundGroupRelay with 5 elements"},
      {"proxy-groups: [[smart, a]]", "proxy-groups[0]: invalid length 1, expected struct OutboundGroupSmart with 10 elements"},
      {"proxy-groups: [[url-test, a, ~, ~, u, ~, ~, ~, ~]]",
       "proxy-groups[0][5]: data did not match any variant of untagged enum StringOrNum"},
      {"proxy-groups: [[fallback, a, ~, ~, ~, 1, ~, ~]]", "proxy-groups[0][4]: invalid type: null, expected a string"},
      {"proxy-groups: [[relay, ~, ~, ~, ~, ~]]", "proxy-groups[0][1]: invalid type: null, expected a string"},
      {"proxy-groups: [[select, a, 5]]", "proxy-groups[0][2]: invalid type: integer `5`, expected a sequence"},
      {"proxy-groups: [[load-balance, a, ~, ~, u, 1, ~, ~]]",
       "proxy-groups[0]: invalid length 7, expected struct OutboundGroupLoadBalance with 8 elements"},
      {"proxy-groups: [[select, a, ~, ~, ~, ~, 5]]", "proxy-groups[0][6]: invalid type: integer `5`, expected a string"},
      {"proxy-groups: [[]]", "proxy-groups[0]: missing field `type`"},
      {"proxy-groups: [[Select, a]]",
       "proxy-groups[0][0]: unknown variant `Select`, expected one of `relay`, `url-test`, `fallback`, "
       "`load-balance`, `smart`, `select`"},
      {"proxy-groups: [5]",
       "proxy-groups[0]: invalid type: integer `5`, expected internally tagged enum OutboundGroupProtocol"},
  });
}

TEST(ProviderEntries, SequenceForm) {
  // Each list again starts with the type, and null stands for a value left out. For the http rule
  // provider the order after it is url, interval, behavior, path, format, inline rules.
  auto c = convert_text(R"(
rule-providers:
  h: [http, 'https://x/r.yaml', ~, domain, ~, yaml, ~]
  f: [file, f.yaml, 60, ipcidr, text, ~]
  i: [inline, ~, classical, ['DOMAIN,a.com']]
proxy-providers:
  ph: [http, 'https://x/p.yaml', 3600, p.yaml, {enable: true, url: 'http://t', interval: 60}]
  pf: [file, pf.yaml, ~, {enable: false, url: 'http://t', interval: 60}]
)");
  ASSERT_TRUE(c.ok()) << c.error().display();
  const auto& h = std::get<HttpRuleProviderDef>(*c->rule_providers.find("h"));
  // A null in the place of `interval` keeps the zero; the http proxy provider refuses the same
  // null in the error cases below.
  EXPECT_EQ(h.interval, 0u);
  EXPECT_EQ(h.format, RuleSetFormat::Yaml);
  // The null path was filled in at conversion from the hash of the url; the inline provider
  // further down uses its key `i` instead.
  EXPECT_EQ(h.path, "rules/" + utils::md5_hex("https://x/r.yaml"));
  const auto& f = std::get<FileRuleProviderDef>(*c->rule_providers.find("f"));
  EXPECT_EQ(f.interval, 60u);
  EXPECT_EQ(f.behavior, RuleSetBehavior::Ipcidr);
  EXPECT_EQ(f.format, RuleSetFormat::Text);
  const auto& i = std::get<InlineRuleProviderDef>(*c->rule_providers.find("i"));
  EXPECT_EQ(i.inline_rules, (std::vector<std::string>{"DOMAIN,a.com"}));
  EXPECT_EQ(i.path, "rules/" + utils::md5_hex("i"));
  const auto& ph = std::get<OutboundHttpProvider>(*c->proxy_providers.find("ph"));
  EXPECT_EQ(ph.interval, 3600u);
  // The form is chosen anew at each level: the health check is a mapping within a list.
  EXPECT_EQ(ph.health_check.interval, 60u);
  EXPECT_FALSE(std::get<OutboundFileProvider>(*c->proxy_providers.find("pf")).health_check.enable);

  // `[inline, ~, domain]` is one short of three although the inline rules are optional. A null is
  // refused where a value is required, such as the path at index 1 of a file provider. Proxy
  // providers have no `inline` kind, so that word is unknown there, and an entry that is a plain
  // number is neither a mapping nor a list.
  expect_read_errors({
      {"rule-providers: {r: [inline, ~, domain]}",
       "rule-providers.r: invalid length 2, expected struct InlineRuleProviderDef with 3 elements"},
      {"rule-providers: {r: [http, u, ~, domain]}",
       "rule-providers.r: invalid length 3, expected struct HttpRuleProviderDef with 6 elements"},
      {"rule-providers: {r: [file, ~, ~, domain, ~, ~]}", "rule-providers.r[1]: invalid type: null, expected a string"},
      {"rule-providers: {r: [file, p, ~, domain-set, ~, ~]}",
       "rule-providers.r[3]: unknown variant `domain-set`, expected one of `domain`, `ipcidr`, `classical`"},
      {"proxy-providers: {p: [file, p, ~]}",
       "proxy-providers.p: invalid length 2, expected struct OutboundFileProvider with 3 elements"},
      {"proxy-providers: {p: [http, u, ~, p, {enable: true, url: u, interval: 1}]}",
       "proxy-providers.p[2]: invalid type: null, expected u64"},
      {"proxy-providers: {p: [inline, p]}",
       "proxy-providers.p[0]: unknown variant `inline`, expected `http` or `file`"},
      {"rule-providers: {r: 5}", "rule-providers.r: invalid type: integer `5`, expected internally tagged enum RuleProviderDef"},
  });
}

}  // namespace
}  // namespace skarn::config
