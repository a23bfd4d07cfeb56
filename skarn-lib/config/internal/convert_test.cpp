/*
 * Checks how profile text, raw records and converted configurations become the engine's internal
 * configuration, by comparing the resulting fields and the exact error text. Most cases feed a
 * small YAML snippet through the shared helpers, which parse and convert it against fake network
 * interfaces, so the host's real ones play no part. Faulty snippets are compared with the
 * displayed error, where "ok" stands for success. The last groups go through the loaders instead,
 * to show that each kind of source ends in the same conversion or passes its own error on. Log
 * captures must be opened before the conversion whose warnings they check.
 */
#include "skarn-lib/config/internal/convert.h"

#include <gtest/gtest.h>

#include "skarn-lib/common/log.h"
#include "skarn-lib/config/internal/convert_test_util.h"
#include "skarn-lib/config/internal/load_internal_config.h"
#include "skarn-lib/config/rules/rule_line_parser.h"
#include "skarn-lib/config/testing/generated_profile.h"

namespace skarn::config {
namespace {

using testing::convert_text;
using testing::error_of;

// Converts text that is expected to be valid. A failure is recorded with its error text but does
// not stop the test: the caller goes on with a default configuration, so tests that index into a
// list or read a variant should assert its size or kind first.
InternalConfig ok_config(const std::string& text) {
  auto r = convert_text(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  // Value is called on an rvalue so that the configuration is moved out of the result.
  return r.ok() ? std::move(r).value() : InternalConfig{};
}

// The built-ins come from the conversion itself, so rules can name them in a profile that declares
// no proxies.
TEST(ConvertRawConfig, EmptyProfileHasOnlyTheBuiltIns) {
  auto c = ok_config("{}");
  EXPECT_EQ(c.outbound_names, (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_EQ(c.proxies.find("DIRECT")->builtin, ProxyEntry::Builtin::Direct);
  EXPECT_EQ(c.proxies.find("REJECT")->builtin, ProxyEntry::Builtin::Reject);
  EXPECT_TRUE(c.listeners.empty());
  EXPECT_TRUE(c.rules.empty());
  // The tun field holds either options or an error, and std::get throws on the wrong one, so the
  // kind is asserted first.
  ASSERT_TRUE(std::holds_alternative<TunOptions>(c.tun));
  const auto& tun = std::get<TunOptions>(c.tun);
  // A profile without a tun section gets blank values here; the device name, gateway and route
  // table defaults appear only once tun is enabled, as TunFaultIsKeptAndSoMarkDefaults shows.
  EXPECT_FALSE(tun.enable);
  EXPECT_EQ(tun.device_id, "");
  EXPECT_EQ(tun.gateway.to_string(), "0.0.0.0/0");
  EXPECT_EQ(tun.route_table, 0u);
}

// Names must be unique among the proxies and among the groups, but not across the two.
TEST(ConvertRawConfig, OutboundNamesInOrderAndDuplicates) {
  auto c = ok_config(R"(
proxies:
  - {name: b, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p}
  - {name: a, type: direct}
proxy-groups:
  - {name: auto, type: select, proxies: [a, b]}
  - {name: a, type: relay}
rules: ['MATCH,auto']
)");
  // Built-ins come first, then proxies, then groups, each in profile order. The proxy and the
  // group both called a are listed separately, so the name appears twice.
  EXPECT_EQ(c.outbound_names, (std::vector<std::string>{"DIRECT", "REJECT", "b", "a", "auto", "a"}));
  EXPECT_EQ(c.proxies.find("b")->type, "ss");
  // Options specific to the proxy type stay reachable through the raw node kept with the entry.
  ASSERT_TRUE(c.proxies.find("b")->raw.find("cipher"));

  // The built-in names count as taken, so a single proxy named REJECT is already a duplicate.
  EXPECT_EQ(error_of("proxies: [{name: REJECT, type: direct}]"),
            "invalid config: duplicated proxy name: REJECT");
  EXPECT_EQ(error_of("proxies: [{name: x, type: direct}, {name: x, type: reject}]"),
            "invalid config: duplicated proxy name: x");
  EXPECT_EQ(error_of("proxy-groups: [{name: auto, type: select}, {name: auto, type: relay}]"),
            "invalid config: duplicated proxy group name: auto");
  // A proxy entry that does not read fails like any reading error.
  EXPECT_EQ(error_of("proxies: [{name: x}]"),
            "invalid config: could not parse config content: proxies[0]: missing field `type` at line 1 column 11");
  // So does a faulty field of the entry's own kind.
  auto fault = error_of("proxies: [{name: t, type: trojan, server: s, port: 443}]");
  // A find from position 0 that returns 0 is a starts-with test. Only the prefix and the field
  // name are pinned, which leaves the rest of the reader's wording free to change.
  EXPECT_EQ(fault.rfind("invalid config: could not parse config content: proxies[0]", 0), 0u) << fault;
  EXPECT_NE(fault.find("password"), std::string::npos) << fault;
}

// Each kind of reference has its own error text, naming the missing item and, for groups, the
// group that asked for it.
TEST(ConvertRawConfig, ReferenceChecks) {
  // MATCH does not have to be the last rule: a rule after it is still accepted.
  EXPECT_EQ(error_of("rules: ['MATCH,DIRECT', 'DOMAIN,a.com,REJECT']"), "ok");
  EXPECT_EQ(error_of("rules: ['MATCH,nothing']"),
            "invalid config: proxy `nothing` referenced in a rule was not found");
  EXPECT_EQ(error_of("rules: ['RULE-SET,missing,DIRECT']"),
            "invalid config: rule provider `missing` referenced in a rule was not found");
  EXPECT_EQ(error_of("proxy-groups: [{name: g, type: select, use: [nope]}]"),
            "invalid config: proxy provider `nope` referenced by group `g` was not found");
  // Group g refers to h before h is declared, which is allowed, so references are resolved against
  // the complete set of names. The one fault left is Gone, reported against h.
  EXPECT_EQ(error_of("proxy-groups: [{name: g, type: select, proxies: [DIRECT, h]}, "
                     "{name: h, type: select, proxies: [REJECT, Gone]}]"),
            "invalid config: proxy `Gone` referenced by group `h` was not found");
  // The counterpart to the failures above: a group using a declared provider, and a rule using
  // both a declared rule set and that group.
  EXPECT_EQ(error_of(R"(
proxy-providers:
  subs: {type: file, path: p.yaml, health-check: {enable: true, url: 'http://t', interval: 60}}
proxy-groups: [{name: g, type: select, use: [subs]}]
rule-providers:
  ads: {type: inline, behavior: domain, payload: [a.com]}
rules: ['RULE-SET,ads,g']
)"),
            "ok");
}

// A parser fault comes out behind the usual "invalid config: " prefix. The second line fails
// because its address has no prefix length.
TEST(ConvertRawConfig, RuleLineErrorsAreWrappedAgain) {
  EXPECT_EQ(error_of("rules: ['DOMAIN']"), "invalid config: invalid rule line: DOMAIN");
  EXPECT_EQ(error_of("rules: ['IP-CIDR,1.2.3.4,DIRECT']"), "invalid config: invalid IP address syntax");
}

// Long lists are read in chunks on several threads: the error is still the
// one of the first faulty entry in list order, wherever the chunks fall.
TEST(ConvertRawConfig, LongListsFailAtTheirFirstFaultyEntry) {
  // Builds 20,000 valid rules and replaces those at the given indexes with faulty lines. The list
  // is long enough to be split among threads.
  auto rules = [](std::initializer_list<std::pair<int, const char*>> faults) {
    std::string text = "rules:\n";
    for (int i = 0; i < 20000; ++i) {
      const char* line = "DOMAIN,a.com,DIRECT";
      for (const auto& [at, fault] : faults) {
        // The scan has no break, so if an index were given twice the later fault would win.
        if (at == i) line = fault;
      }
      text += std::string("  - '") + line + "'\n";
    }
    return text;
  };
  // The unbroken list must convert, otherwise the failures below could come from the valid filler
  // line.
  EXPECT_EQ(error_of(rules({})), "ok");
  // The faults are given out of order on purpose. Index 15000 comes before 17000 and 19999, so its
  // address error must win even if another chunk finishes sooner.
  EXPECT_EQ(error_of(rules({{19999, "DOMAIN-REGEX,(,DIRECT"}, {15000, "IP-CIDR,1.2.3.4,DIRECT"},
                            {17000, "DOMAIN"}})),
            "invalid config: invalid IP address syntax");
  // The same check with faults near both ends of the list, where they are likely to be far apart
  // in the work.
  EXPECT_EQ(error_of(rules({{1, "DOMAIN"}, {19999, "IP-CIDR,1.2.3.4,DIRECT"}})),
            "invalid config: invalid rule line: DOMAIN");

  // Builds 5,000 proxies with up to two faults of different sorts: a port that is not a number,
  // and an unknown type. An index of -1 matches no entry and leaves that fault out.
  auto proxies = [](int faulty_at, int other_fault_at) {
    std::string text = "proxies:\n";
    for (int i = 0; i < 5000; ++i) {
      if (i == faulty_at) {
        text += "  - {name: p" + std::to_string(i) + ", type: ss, server: s, port: x, cipher: aes-128-gcm, password: p}\n";
      } else if (i == other_fault_at) {
        text += "  - {name: p" + std::to_string(i) + ", type: nope}\n";
      } else {
        text += "  - {name: p" + std::to_string(i) + ", type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p}\n";
      }
    }
    return text;
  };
  EXPECT_EQ(error_of(proxies(-1, -1)), "ok");
  // The bad port at 3000 precedes the unknown type at 4990, so entry 3000 is reported.
  std::string port_fault = error_of(proxies(3000, 4990));
  EXPECT_NE(port_fault.find("proxies[3000]"), std::string::npos) << port_fault;
  // With the positions swapped, entry 3000 now has the unknown type and is again the one reported.
  // The sort of fault therefore has no influence on which is chosen.
  std::string kind_fault = error_of(proxies(4990, 3000));
  EXPECT_NE(kind_fault.find("proxies[3000]"), std::string::npos) << kind_fault;
  // Different messages prove that the two runs really hit two sorts of fault, not one that hides
  // the other.
  EXPECT_NE(kind_fault, port_fault);
}

// The top-level port options become ordinary listeners with fixed names.
TEST(ConvertRawConfig, PortListeners) {
  auto mixed = ok_config("mixed-port: 7890");
  ASSERT_EQ(mixed.listeners.size(), 1u);
  EXPECT_EQ(mixed.listeners[0].common.name, "MIXED-IN");
  // Without a bind address the listener takes the IPv4 wildcard.
  EXPECT_EQ(mixed.listeners[0].common.listen.to_string(), "0.0.0.0");
  EXPECT_TRUE(std::get<inbound::Mixed>(mixed.listeners[0].kind).udp);

  auto v6 = ok_config("{mixed-port: 7890, ipv6: true, allow-lan: true, routing-mark: 9}");
  EXPECT_EQ(v6.listeners[0].common.listen.to_string(), "::");
  EXPECT_TRUE(v6.listeners[0].common.allow_lan);
  // The profile-wide routing mark is handed down to the listener.
  EXPECT_EQ(v6.listeners[0].common.fw_mark, 9u);
  // An explicit IPv4 bind address stays.
  EXPECT_EQ(ok_config("{mixed-port: 1, ipv6: true, bind-address: 127.0.0.1}").listeners[0].common.listen.to_string(),
            "127.0.0.1");

  auto all = ok_config("{port: 1, socks-port: 2, mixed-port: 3, redir-port: 4, tproxy-port: 5}");
  // Five ports give three listeners: redir-port and tproxy-port add none. HTTP and SOCKS lead the
  // list.
  ASSERT_EQ(all.listeners.size(), 3u);
  EXPECT_EQ(all.listeners[0].common.name, "HTTP-IN");
  EXPECT_EQ(all.listeners[1].common.name, "SOCKS-IN");
  EXPECT_TRUE(std::get<inbound::Socks>(all.listeners[1].kind).udp);
}

// A repeated listener is dropped with a warning instead of failing the profile.
TEST(ConvertRawConfig, DuplicateListenersWarnAndStayOnce) {
  log::ScopedCapture cap;
  auto c = ok_config(R"(
port: 8080
listeners:
  - {name: HTTP-IN, type: http, listen: '*', port: 8080}
  - {name: s, type: socks, listen: 127.0.0.1, port: 1080}
  - {name: s, type: socks, listen: 127.0.0.1, port: 1080}
)");
  // Four candidates, one from port and three from the list, shrink to two: the listed HTTP-IN
  // equals the one made from port 8080, and the two entries named s are identical.
  EXPECT_EQ(c.listeners.size(), 2u);
  EXPECT_TRUE(cap.sink().has("Duplicate HTTP inbound listener found: 8080"));
  // A clash with a port option is logged by its port, while a repeated list entry is logged with
  // its fields.
  EXPECT_TRUE(cap.sink().contains("Duplicate inbound listener found: Socks { common_opts: CommonInboundOpts { name: \"s\""));

  // Entries differing in a password only are two listeners; the log line
  // never shows the password.
  cap.sink().clear();
  auto two = ok_config(R"(
listeners:
  - {name: s, type: shadowsocks, listen: '*', port: 1, cipher: c, password: pw-one}
  - {name: s, type: shadowsocks, listen: '*', port: 1, cipher: c, password: pw-two}
  - {name: s, type: shadowsocks, listen: '*', port: 1, cipher: c, password: pw-two}
)");
  // The third entry equals the second and is dropped; the first differs by password and stays.
  // Comparison must therefore look at the password even though the log leaves it out.
  EXPECT_EQ(two.listeners.size(), 2u);
  EXPECT_TRUE(cap.sink().contains("Duplicate inbound listener found: Shadowsocks"));
  EXPECT_FALSE(cap.sink().contains("pw-two"));
}

TEST(ConvertRawConfig, LanWarningUsersAndInterface) {
  log::ScopedCapture cap;
  auto c = ok_config(R"(
allow-lan: true
bind-address: 127.0.0.2
authentication: ['a:b:c', 'solo']
interface: en0
)");
  EXPECT_TRUE(cap.sink().has(
      "allow-lan is set to true, but bind-address is set to localhost. This will not allow any connections "
      "from the local network."));
  ASSERT_EQ(c.users.size(), 2u);
  EXPECT_EQ(c.users[0].name, "a");
  // An entry is split at its first colon, so the password may contain colons itself. One without a
  // colon is a user name with an empty password.
  EXPECT_EQ(c.users[0].password, "b:c");
  EXPECT_EQ(c.users[1].name, "solo");
  EXPECT_EQ(c.users[1].password, "");
  EXPECT_EQ(std::get<std::string>(*c.general.interface), "en0");
  // Text that parses as an IP address is stored as an address; other text, such as en0 above,
  // stays an interface name.
  EXPECT_TRUE(std::holds_alternative<boost::asio::ip::address>(*ok_config("interface: 10.0.0.2").general.interface));
}

TEST(ConvertRawConfig, AnyTlsPasswordsPerListener) {
  // The users are written in both accepted forms, a mapping and a name and password pair, so the
  // duplicate has to be found across the two.
  const char* two_users = R"(
listeners:
  - name: a
    type: anytls
    listen: 0.0.0.0
    port: 443
    password: main
    users: [{name: u1, password: same}, [u2, same]]
)";
  // AnyTLS authenticates by password alone, so two users sharing one on the same listener could
  // not be told apart.
  EXPECT_EQ(error_of(two_users), "invalid config: anytls inbound 'a': duplicate user password");
  // Uniqueness is per listener: the same user password on ports 443 and 444 is accepted.
  EXPECT_EQ(error_of(R"(
listeners:
  - {name: a, type: anytls, listen: 0.0.0.0, port: 443, password: m, users: [{name: u1, password: same}]}
  - {name: b, type: anytls, listen: 0.0.0.0, port: 444, password: m, users: [{name: u2, password: same}]}
)"),
            "ok");
}

TEST(ConvertRawConfig, TunFaultIsKeptAndSoMarkDefaults) {
  // An IPv4 prefix ends at 32, so the second route is invalid. The conversion still succeeds as a
  // whole, and the fault is found in the tun field instead.
  auto c = ok_config("{routing-mark: 7, tun: {enable: true, routes: [10.0.0.0/8, 10.0.0.0/33]}}");
  ASSERT_TRUE(std::holds_alternative<SkarnError>(c.tun));
  EXPECT_EQ(std::get<SkarnError>(c.tun).display(), "invalid config: parse tun routes: invalid IP address syntax");

  auto d = ok_config("{routing-mark: 7, tun: {enable: true}}");
  const auto& tun = std::get<TunOptions>(d.tun);
  // Enabling tun with nothing else set fills in these defaults.
  EXPECT_EQ(tun.device_id, "utun1989");
  EXPECT_EQ(tun.gateway.to_string(), "198.18.0.1/24");
  EXPECT_EQ(tun.route_table, 2468u);
  EXPECT_FALSE(tun.dns_hijack);
  // With no so-mark of its own, tun takes the routing mark of 7; an explicit so-mark of 3
  // overrides it.
  EXPECT_EQ(tun.so_mark, 7u);
  EXPECT_EQ(std::get<TunOptions>(ok_config("{routing-mark: 7, tun: {enable: true, so-mark: 3}}").tun).so_mark, 3u);
}

// Provider files get a relative path, and a configured path that is absolute or climbs out is
// refused for rule, proxy and inbound providers alike.
TEST(ConvertRawConfig, ProviderPathsStayInsideTheRuntimeDirectory) {
  auto c = ok_config(R"(
rule-providers:
  web: {type: http, url: 'https://example.com/r.yaml', behavior: domain}
  same: {type: http, url: 'https://example.com/r.yaml', behavior: domain}
  inl: {type: inline, behavior: classical}
  own: {type: file, path: ./rules//mine.yaml, behavior: ipcidr}
)");
  // Returns the path of any provider kind. Some definitions hold a plain string and others an
  // optional one, so the branch must be chosen at compile time: a string has no value_or.
  auto path_of = [&](const char* name) {
    return std::visit(
        [](const auto& d) -> std::string {
          if constexpr (std::is_same_v<std::decay_t<decltype(d.path)>, std::string>)
            return d.path;
          else
            return d.path.value_or("<none>");
        },
        *c.rule_providers.find(name));
  };
  // md5("https://example.com/r.yaml") and md5("inl").
  EXPECT_EQ(path_of("web"), "rules/43b3ef16c7940de6708ab9064ef0e71e");
  // The generated file name depends on the URL and not on the provider's name, so two providers
  // with one URL share a file. The inline provider has no URL and uses its name.
  EXPECT_EQ(path_of("same"), path_of("web"));
  EXPECT_EQ(path_of("inl"), "rules/a3526c028d78a9bf51d71b6022be7e2e");
  // A configured path is kept but normalised: the leading ./ and the doubled slash go.
  EXPECT_EQ(path_of("own"), "rules/mine.yaml");
  EXPECT_EQ(std::get<InlineRuleProviderDef>(*c.rule_providers.find("inl")).name, "inl");

  EXPECT_EQ(error_of("rule-providers: {r: {type: file, path: /etc/passwd, behavior: domain}}"),
            "invalid config: rule-providers.r.path: path must be relative to the runtime directory (/etc/passwd)");
  EXPECT_EQ(error_of(R"(
proxy-providers:
  p: {type: http, url: 'http://x', interval: 1, path: ../../x, health-check: {enable: false, url: 'http://t', interval: 1}}
)"),
            "invalid config: proxy-providers.p.path: path must not leave the runtime directory (../../x)");
  EXPECT_EQ(error_of("inbound-providers: {i: {type: file, path: /tmp/l.yaml}}"),
            "invalid config: inbound-providers.i.path: path must be relative to the runtime directory (/tmp/l.yaml)");
}

// Reading and converting are chained, and whichever fails first supplies the error.
TEST(LoadInternalConfig, ReadsAndConvertsOrPassesTheFirstError) {
  testing::FakeInterfaces interfaces;
  auto c = load_internal_config(ConfigSource::text("rules: ['MATCH,DIRECT']"), interfaces);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->rules.size(), 1u);
  auto missing = load_internal_config(ConfigSource::file("/nonexistent/profile.yaml"), interfaces);
  ASSERT_FALSE(missing.ok());
  // The kind tells a file that could not be read from a profile that is invalid.
  EXPECT_EQ(missing.error().kind(), SkarnError::Kind::Io);
  auto bad = load_internal_config(ConfigSource::text("rules: ['MATCH,gone']"), interfaces);
  EXPECT_EQ(bad.error().display(), "invalid config: proxy `gone` referenced in a rule was not found");
}

TEST(LoadConfig, EverySourceGivesTheInternalConfiguration) {
  testing::FakeInterfaces interfaces;

  // Internal: returned as given, even when it would fail the checks.
  InternalConfig given;
  // This configuration would be refused by the reference check, because its rule targets gone and
  // no such outbound is listed. Getting it back unchanged proves that the conversion is skipped.
  given.outbound_names = {"only"};
  given.rules.push_back(*parse_rule_line("MATCH,gone"));
  auto internal = load_config(ConfigSource::internal(given), interfaces);
  ASSERT_TRUE(internal.ok()) << internal.error().display();
  EXPECT_EQ(internal->outbound_names, (std::vector<std::string>{"only"}));
  ASSERT_EQ(internal->rules.size(), 1u);
  EXPECT_EQ(internal->rules[0].target, "gone");
  // A copied source keeps its configuration when the other copy is loaded.
  ConfigSource shared = ConfigSource::internal(given);
  ConfigSource copy = shared;
  // Loading may move the configuration out of its source, so the first copy is used up here and
  // the second must still hold the full content.
  ASSERT_TRUE(load_config(std::move(copy), interfaces).ok());
  auto again = load_config(std::move(shared), interfaces);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->outbound_names, (std::vector<std::string>{"only"}));
  // A source of the internal kind with nothing in it is an error and not an empty configuration.
  EXPECT_EQ(load_config(ConfigSource{ConfigSource::Internal{}}, interfaces).error().display(),
            "invalid config: the configuration source holds no configuration");

  // Raw: converted.
  Config raw;
  // The record is filled in by hand, so this path runs without any YAML.
  raw.rules = std::vector<std::string>{"MATCH,REJECT"};
  raw.mixed_port = 7890;
  auto converted = load_config(ConfigSource::raw(raw), interfaces);
  ASSERT_TRUE(converted.ok()) << converted.error().display();
  EXPECT_EQ(converted->outbound_names, (std::vector<std::string>{"DIRECT", "REJECT"}));
  ASSERT_EQ(converted->listeners.size(), 1u);
  EXPECT_EQ(converted->listeners[0].common.name, "MIXED-IN");
  // Reuses the record with a target that does not exist: a raw source goes through the same
  // reference checks as text.
  raw.rules = std::vector<std::string>{"MATCH,gone"};
  EXPECT_EQ(load_config(ConfigSource::raw(raw), interfaces).error().display(),
            "invalid config: proxy `gone` referenced in a rule was not found");

  // Text: parsed then converted; the parse error unchanged.
  auto text = load_config(ConfigSource::text("mode: direct\nrules: ['MATCH,DIRECT']"), interfaces);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->general.mode, RunMode::Direct);
  // Variant names are matched exactly, so RULE is refused although Rule and rule are accepted.
  // Column 7 is where the value starts after "mode: ".
  EXPECT_EQ(load_config(ConfigSource::text("mode: RULE"), interfaces).error().display(),
            "invalid config: could not parse config content: mode: unknown variant `RULE`, expected "
            "one of `Global`, `global`, `Rule`, `rule`, `Direct`, `direct` at line 1 column 7");

  // File: read, then as Text; a reading failure is the Io error alone.
  auto missing = load_config(ConfigSource::file("/nonexistent/profile.yaml"), interfaces);
  ASSERT_FALSE(missing.ok());
  // A reading failure carries no "invalid config: " prefix.
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

  // The raw loader has no raw record for an already converted source.
  EXPECT_EQ(load_raw_config(ConfigSource::internal(given)).error().display(),
            "invalid config: an already converted configuration has no raw record");
}

// The benchmarks' profile, small: every reference in it resolves.
TEST(LoadConfig, GeneratedProfileConverts) {
  testing::FakeInterfaces interfaces;
  auto c = load_config(ConfigSource::text(testing::generate_profile(30, 80)), interfaces);
  ASSERT_TRUE(c.ok()) << c.error().display();
  // Two built-ins, the 30 requested proxies and two groups make 34 names.
  EXPECT_EQ(c->outbound_names.size(), 2u + 30u + 2u);
  // The built-ins take indexes 0 and 1, so index 3 is the second generated proxy, whose number
  // counts from 0.
  EXPECT_EQ(c->outbound_names[3], "trojan-1");
  // The generator adds one rule to the 80 requested.
  EXPECT_EQ(c->rules.size(), 81u);
  EXPECT_EQ(c->rule_providers.size(), 20u);
  EXPECT_EQ(c->listeners.size(), 2u);
  EXPECT_EQ(c->proxies.find("trojan-1")->raw.find("udp")->text(), "true");  // merged from the anchor
}

}  // namespace
}  // namespace skarn::config
