/*
 * Checks the rule-line parser from the outside: lines of text go in, and the tests read back the
 * body variant, the target, the options or the error. Lines that must parse go through a helper
 * that prints the error text on failure, while lines that must fail call the parser directly. The
 * last test feeds generated lines instead of chosen ones and accepts either outcome. The tests
 * share no state, so their order does not matter.
 */
#include "skarn-lib/config/rules/rule_line_parser.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace skarn::config {
namespace {

// A line that fails to parse is recorded as a test failure, but the caller goes on with a default
// rule, since EXPECT does not stop the test.
ParsedRule parse_ok(std::string_view line) {
  auto r = parse_rule_line(line);
  EXPECT_TRUE(r.ok()) << line << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(r).value() : ParsedRule{};
}

TEST(RuleLineParser, SplitsAndTrimsParts) {
  auto r = parse_ok("DOMAIN-SUFFIX, shop.lan , Proxy");
  EXPECT_EQ(std::get<rule::DomainSuffix>(r.body).suffix, "shop.lan");
  EXPECT_EQ(r.target, "Proxy");
  EXPECT_FALSE(r.interface);

  // With two parts the second is the target and the payload stays empty, so "DIRECT" is not taken
  // for a domain.
  auto two = parse_ok("DOMAIN,DIRECT");
  EXPECT_EQ(std::get<rule::Domain>(two.body).domain, "");
  EXPECT_EQ(two.target, "DIRECT");

  auto match = parse_ok("MATCH,DIRECT");
  EXPECT_TRUE(std::holds_alternative<rule::Match>(match.body));
  EXPECT_EQ(match.target, "DIRECT");
}

// The line has five commas, but the three inside the parentheses do not split, which leaves the
// parts "AND", the expression and "Proxy". The expression keeps its outer parentheses.
TEST(RuleLineParser, LogicalExpressionKeepsItsCommas) {
  auto r = parse_ok("AND,((DOMAIN,a.com),(NETWORK,UDP)),Proxy");
  auto& logical = std::get<rule::Logical>(r.body);
  EXPECT_EQ(logical.op, "AND");
  EXPECT_EQ(logical.expression, "((DOMAIN,a.com),(NETWORK,UDP))");
  EXPECT_EQ(r.target, "Proxy");
  EXPECT_EQ(r.kind_word(), "AND");
  // After a stray ")" the depth stays below zero and commas no longer split.
  auto err = parse_rule_line("DOMAIN),a,DIRECT");
  // The whole line counts as one part, too few for a rule, so the message quotes all of it.
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().display(), "invalid config: invalid rule line: DOMAIN),a,DIRECT");
}

TEST(RuleLineParser, StructuredPayloads) {
  auto cidr = parse_ok("IP-CIDR,10.0.0.0/8,DIRECT,no-resolve");
  EXPECT_EQ(std::get<rule::IpCidr>(cidr.body).net.to_string(), "10.0.0.0/8");
  EXPECT_TRUE(cidr.no_resolve());
  // Either word takes either family.
  EXPECT_TRUE(std::get<rule::IpCidr>(parse_ok("IP-CIDR6,10.0.0.0/8,DIRECT").body).net.is_v4());
  EXPECT_FALSE(std::get<rule::IpCidr>(parse_ok("IP-CIDR,fd00::/8,DIRECT").body).net.is_v4());
  EXPECT_EQ(std::get<rule::SrcIpCidr>(parse_ok("SRC-IP-CIDR,192.168.1.0/24,DIRECT").body).net.prefix, 24);

  EXPECT_EQ(std::get<rule::DstPort>(parse_ok("DST-PORT,443,DIRECT").body).port, 443);
  EXPECT_EQ(std::get<rule::SrcPort>(parse_ok("SRC-PORT,65535,DIRECT").body).port, 65535);
  // The network word is accepted in either letter case, unlike the kind word: ErrorTexts expects
  // "domain" to be refused.
  EXPECT_EQ(std::get<rule::Network>(parse_ok("NETWORK,udp,DIRECT").body).network, RuleNetwork::Udp);
  EXPECT_EQ(std::get<rule::Network>(parse_ok("NETWORK,TCP,DIRECT").body).network, RuleNetwork::Tcp);

  // Options follow the target and may be combined; the interface name is what stands after
  // "interface=".
  auto geo = parse_ok("GEOIP,CN,DIRECT,no-resolve,interface=en0");
  EXPECT_EQ(std::get<rule::GeoIp>(geo.body).country_code, "CN");
  EXPECT_TRUE(geo.no_resolve());
  EXPECT_EQ(geo.interface, "en0");

  auto regex = parse_ok("DOMAIN-REGEX,^ad[0-9]+\\.example\\.com$,REJECT");
  const auto& domain_regex = std::get<rule::DomainRegex>(regex.body).regex;
  // "ads.example.com" has the right beginning and end, but "s" is not a digit, so the program has
  // to refuse it. "xad12.example.com" already fails on the prefix, because the expression is
  // anchored.
  EXPECT_TRUE(domain_regex.partial_match("ad12.example.com"));
  EXPECT_FALSE(domain_regex.partial_match("ads.example.com"));
  EXPECT_FALSE(domain_regex.partial_match("xad12.example.com"));
  // Its literals decide most names; the program is borrowed when they pass.
  EXPECT_EQ(domain_regex.matcher->literals.prefix, "ad");
  EXPECT_EQ(domain_regex.matcher->literals.suffix, ".example.com");
  EXPECT_FALSE(domain_regex.matcher->compiled);
  // Nothing literal to go by: compiled at once and kept.
  auto open = parse_ok("DOMAIN-REGEX,[0-9]+,REJECT");
  const auto& open_regex = std::get<rule::DomainRegex>(open.body).regex;
  EXPECT_TRUE(open_regex.matcher->compiled);
  // The expression has no anchors, so the "12" in the middle of the name is enough for a match.
  EXPECT_TRUE(open_regex.partial_match("ad12.example.com"));
  EXPECT_FALSE(open_regex.partial_match("ads.example.com"));

  EXPECT_EQ(std::get<rule::RuleSet>(parse_ok("RULE-SET,ads,REJECT").body).provider, "ads");
  EXPECT_EQ(parse_ok("PROCESS-PATH,/usr/bin/curl,DIRECT").payload(), "/usr/bin/curl");
}

TEST(RuleLineParser, ErrorTexts) {
  struct Case {
    const char* line;
    const char* display;
  };
  // The full display text is compared, including the "invalid config: " prefix. Address errors
  // come without that prefix because they are of another kind. An address with no prefix length is
  // refused just like one whose length is too large, and port 70000 fails because ports end at
  // 65535.
  const Case cases[] = {
      {"DOMAIN", "invalid config: invalid rule line: DOMAIN"},
      {"", "invalid config: invalid rule line: "},
      {"MATCH,DIRECT,no-resolve", "invalid config: rule option `no-resolve` is not supported for MATCH"},
      {"DOMAIN,a.com,DIRECT,no-resolve",
       "invalid config: rule option `no-resolve` is not supported for DOMAIN"},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve,no-resolve",
       "invalid config: rule option `no-resolve` can only be specified once"},
      {"DOMAIN,a.com,DIRECT,interface=", "invalid config: rule interface cannot be empty"},
      {"DOMAIN,a.com,DIRECT,interface=a,interface=b",
       "invalid config: rule interface can only be specified once"},
      {"DOMAIN,a.com,DIRECT,foo", "invalid config: unsupported rule option: foo"},
      // Options are examined before the kind.
      {"FOO,a,DIRECT,bar", "invalid config: unsupported rule option: bar"},
      {"domain,a.com,DIRECT", "invalid config: unsupported rule type: domain"},
      {"DST-PORT,70000,DIRECT", "invalid config: invalid destination port rule"},
      {"DST-PORT,-1,DIRECT", "invalid config: invalid destination port rule"},
      {"SRC-PORT,http,DIRECT", "invalid config: invalid source port rule"},
      {"NETWORK,icmp,DIRECT", "invalid config: invalid network type: icmp, expected TCP or UDP"},
      {"IP-CIDR,10.0.0.0/33,DIRECT", "invalid IP address syntax"},
      {"IP-CIDR,10.0.0.0,DIRECT", "invalid IP address syntax"},
      {"SRC-IP-CIDR,host/8,DIRECT", "invalid IP address syntax"},
      {"VESK-APP,com.example,DIRECT", "invalid config: invalid VESK-APP payload: com.example"},
  };
  for (const auto& c : cases) {
    auto r = parse_rule_line(c.line);
    // Has to be ASSERT: reading error() below makes sense only when the parse failed.
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_EQ(r.error().display(), c.display) << c.line;
  }
  auto bad_cidr = parse_rule_line("IP-CIDR,nope,DIRECT");
  EXPECT_EQ(bad_cidr.error().kind(), SkarnError::Kind::IpNet);
}

TEST(RuleLineParser, BadRegexCarriesTheLibraryMessage) {
  // "(unclosed" opens a parenthesis, so the rest of the line is one part: the
  // target, with an empty pattern.
  auto r = parse_ok("PROCESS-PATH-REGEX,(unclosed,DIRECT");
  EXPECT_EQ(r.target, "(unclosed,DIRECT");
  // Square brackets do not affect the splitting, so the pattern "a[z" reaches the
  // regular-expression library whole.
  auto bad = parse_rule_line("DOMAIN-REGEX,a[z,DIRECT");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), SkarnError::Kind::InvalidConfig);
  // text() is the bare message, without the prefix that display() puts in front.
  EXPECT_EQ(bad.error().text(), "missing ]: [z");
}

TEST(RuleLineParser, VeskAppPayloads) {
  // The semicolon is needed even when no path follows it. An empty side is left unset, not stored
  // as an empty string.
  auto bundle = std::get<rule::VeskApp>(parse_ok("VESK-APP,com.example.app;,DIRECT").body);
  EXPECT_EQ(bundle.bundle_id, "com.example.app");
  EXPECT_FALSE(bundle.path);

  auto path = std::get<rule::VeskApp>(parse_ok("VESK-APP,;/Applications/Example.app,DIRECT").body);
  EXPECT_FALSE(path.bundle_id);
  EXPECT_EQ(path.path, "/Applications/Example.app");

  // The escape "%20" is decoded before it is stored, and a space is allowed in a path.
  auto spaced = std::get<rule::VeskApp>(parse_ok("VESK-APP,;/opt/My%20App/run,DIRECT").body);
  EXPECT_EQ(spaced.path, "/opt/My App/run");

  // The first semicolon ends the bundle part, so the second one belongs to the path. Letters
  // outside ASCII are allowed in the bundle.
  auto both = std::get<rule::VeskApp>(parse_ok("VESK-APP,org.ünï_code-1;/usr/bin/x;y,DIRECT").body);
  EXPECT_EQ(both.bundle_id, "org.ünï_code-1");
  EXPECT_EQ(both.path, "/usr/bin/x;y");

  // Reasons in order: a dot at the start or end of the bundle, the root alone as path, both sides
  // empty, a relative path, a trailing slash, a NUL byte, the control character U+0085, a byte
  // that is not UTF-8, a space in the bundle, and a bad bundle beside a good path.
  const char* bad[] = {
      "VESK-APP,.example;,DIRECT",      "VESK-APP,example.;,DIRECT",
      "VESK-APP,;/,DIRECT",             "VESK-APP,;,DIRECT",
      "VESK-APP,;relative/path,DIRECT", "VESK-APP,;/trailing/,DIRECT",
      "VESK-APP,;/a%00b,DIRECT",        "VESK-APP,;/a%C2%85b,DIRECT",
      "VESK-APP,;/a%FFb,DIRECT",        "VESK-APP,com example;,DIRECT",
      "VESK-APP,bad.;/usr/bin/x,DIRECT",
  };
  for (const char* line : bad) {
    auto r = parse_rule_line(line);
    ASSERT_FALSE(r.ok()) << line;
    EXPECT_TRUE(r.error().text().starts_with("invalid VESK-APP payload: ")) << line;
  }
  // The limit of 512 bytes is inclusive, so 512 letters pass and 513 do not.
  std::string long_bundle(513, 'a');
  EXPECT_FALSE(parse_rule_line("VESK-APP," + long_bundle + ";,DIRECT").ok());
  EXPECT_TRUE(parse_rule_line("VESK-APP," + std::string(512, 'a') + ";,DIRECT").ok());
}

TEST(RuleLineParser, ArbitraryTextGivesARuleOrAnError) {
  // Fragments that reach every branch: kinds, separators, parentheses,
  // escapes and bytes that are not UTF-8.
  const std::string_view pieces[] = {"DOMAIN", "IP-CIDR", "VESK-APP", "AND", "MATCH", "DST-PORT", "NETWORK",
                                     "DOMAIN-REGEX", ",", ",", "(", ")", ";", "/", "%", "%2", "%C2", "\xff",
                                     "no-resolve", "interface=", "a.b", "10.0.0.0/8", "[", "*", " ", "65536"};
  // The fixed seed gives the same lines on every run, so a failure can be repeated.
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, and the remainders taken below
    // would show it, so the lowest eight are dropped.
    return state >> 8;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    // Zero to nine pieces, so empty lines occur too.
    int n = static_cast<int>(next() % 10);
    for (int k = 0; k < n; ++k) line += pieces[next() % std::size(pieces)];
    // About one line in seven also ends in a random byte, which reaches values that no piece
    // contains.
    if (next() % 7 == 0) line.push_back(static_cast<char>(next() % 256));
    auto r = parse_rule_line(line);
    // Both outcomes are fine here. What counts is that the parser returns for any text and that a
    // failure has something to say.
    if (!r.ok()) {
      EXPECT_FALSE(r.error().display().empty()) << line;
    }
  }
}

}  // namespace
}  // namespace skarn::config
