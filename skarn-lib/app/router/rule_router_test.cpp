/*
 * Checks rule matching from single matchers up to the whole router, with rules written as profile
 * lines. Helpers parse the lines, build a router and make sessions; match_route is then run to its
 * end in the test, while first_match and apply are called directly. Tables fix the expected answer
 * for each rule kind, for parse errors and for the number of resolver calls. The index tests need
 * no such table for their larger inputs: they hold first_match against a plain in-order walk over
 * the same router's matchers. Both read the session as it stands and resolve nothing, so any
 * difference lies in the matching.
 */
#include "skarn-lib/app/router/rule_router.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/app/router/logical_rule.h"
#include "skarn-lib/app/router/rule_kinds.h"
#include "skarn-lib/app/router/testing/counting_resolver.h"
#include "skarn-lib/common/log.h"
#include "skarn-lib/common/trie/string_trie.h"
#include "skarn-lib/config/rules/rule_line_parser.h"

namespace skarn::app::router {
namespace {

// A line that does not parse fails the test but is left out of the result, so the rules after it
// move up one position. Tests that look at rule positions rely on every line being accepted.
std::vector<config::ParsedRule> parse_all(const std::vector<std::string>& lines) {
  std::vector<config::ParsedRule> rules;
  for (const auto& line : lines) {
    auto rule = config::parse_rule_line(line);
    EXPECT_TRUE(rule.ok()) << line << ": " << (rule.ok() ? "" : rule.error().display());
    if (rule.ok()) rules.push_back(std::move(rule).value());
  }
  return rules;
}

// The default deps hold no resolver, providers or databases. Answers null after a failed build,
// and the test goes on running, so callers in loops assert the pointer before using it.
std::shared_ptr<RuleRouter> make_router(const std::vector<std::string>& lines, RouterDeps deps = {}) {
  auto router = RuleRouter::create(parse_all(lines), std::move(deps));
  EXPECT_TRUE(router.ok()) << router.error().display();
  return router.ok() ? *router : nullptr;
}

session::Session to(const std::string& host, uint16_t port = 443) {
  session::Session s;
  auto destination = session::SocksAddr::try_from_host_port(host, port);
  EXPECT_TRUE(destination.ok());
  s.destination = *destination;
  return s;
}

// Keeps the text as a domain destination even when it spells an IP. This is how the tables reach
// the case where session_address has to read the address out of a name.
session::Session to_domain_text(const std::string& text, uint16_t port = 443) {
  session::Session s;
  s.destination = *session::SocksAddr::domain(text, port);
  return s;
}

// The session is taken by value because match_route writes the resolved address, country and ASN
// into the one it is given. Callers keep theirs unchanged; a test that wants to see those fields
// calls match_route itself.
std::string route(RuleRouter& router, session::Session s) {
  return skarn::runtime::sync_wait(router.match_route(s)).target;
}

// A name is lowered once, where its address is built; rule texts are
// lowered the same way when the rules are built, so either case matches.
TEST(RuleRouter, MixedCaseNamesReachRulesOfAnyCase) {
  auto router = make_router({"DOMAIN,shop.test,EXACT", "DOMAIN-SUFFIX,Suffix.Test,SUFFIX",
                             "DOMAIN-KEYWORD,KeyWord,KEYWORD", "MATCH,DEFAULT"});
  EXPECT_EQ(route(*router, to("Shop.Test")), "EXACT");
  EXPECT_EQ(route(*router, to("SHOP.TEST")), "EXACT");
  EXPECT_EQ(route(*router, to("A.Suffix.TEST")), "SUFFIX");
  EXPECT_EQ(route(*router, to("a-keyword-b.test")), "KEYWORD");
  EXPECT_EQ(route(*router, to("other.test")), "DEFAULT");
  // Position 1 is the suffix rule. Its payload keeps the capitals of the profile line although the
  // comparison above used a lowered key.
  EXPECT_EQ(router->rules()[1].matcher->payload(), "Suffix.Test");

  // The trie compares bytes and does not fold case, so the lookup succeeds through the address's
  // lowered name and fails for the same text in capitals. Without the lowering in SocksAddr,
  // lookups like this would miss.
  auto address = session::SocksAddr::try_from_host_port("Shop.Test", 443);
  ASSERT_TRUE(address.ok());
  StringTrie<bool> trie;
  trie.insert("shop.test", std::make_shared<const bool>(true));
  EXPECT_TRUE(trie.contains(address->domain()->name));
  EXPECT_FALSE(trie.contains("Shop.Test"));
}

// One rule line against one session: the kinds' edge cases.
TEST(RuleKinds, ApplyTable) {
  // Takes a copy of the session, changes it and hands it back, so that a table row can hold its
  // whole session in one expression.
  auto with = [](session::Session s, auto change) {
    change(s);
    return s;
  };
  // The same source as from_ten with another session kind. The paired SRC-IP-CIDR and SRC-PORT
  // rows differ in nothing else, so they show that source rules answer false for this kind.
  auto transparent = [](session::Session& s) {
    s.kind = session::Type::TransparentProxy;
    s.source = session::SocketAddr(boost::asio::ip::make_address("10.0.0.5"), 5000);
  };
  auto from_ten = [](session::Session& s) { s.source = session::SocketAddr(boost::asio::ip::make_address("10.0.0.5"), 5000); };
  // Either part may be absent. The id and path are captured by value because the returned lambda
  // outlives this call's arguments.
  auto app = [](std::optional<std::string> id, std::optional<std::string> path) {
    return [id, path](session::Session& s) { s.source_app = session::SourceApp{id, path}; };
  };
  auto udp = [](session::Session& s) { s.network = session::Network::Udp; };
  struct Case {
    std::string line;
    session::Session session;
    bool expected;
  };
  // Rows come in near misses. The suffix site.test takes cdn.site.test but not mysite.test, since
  // a dot must stand before it. An empty keyword is in every name, yet an IP destination has no
  // name and fails. The process name agent matches the last part of org.sample.agent while there
  // is no path; with /usr/bin/other present the path decides and the answer is false. An app id or
  // bundle path counts as a prefix only at a dot or slash, so org.samples and Tool.apps fail.
  const std::vector<Case> cases = {
      {"DOMAIN-SUFFIX,site.test,X", to("site.test"), true},
      {"DOMAIN-SUFFIX,site.test,X", to("cdn.site.test"), true},
      {"DOMAIN-SUFFIX,site.test,X", to("mysite.test"), false},
      {"DOMAIN,a.test,X", to("b.a.test"), false},
      {"DOMAIN-KEYWORD,,X", to("any.test"), true},
      {"DOMAIN-KEYWORD,,X", to("10.1.2.3"), false},
      {"DOMAIN-REGEX,^api[0-9]+\\.,X", to("api12.site.test"), true},
      {"DOMAIN-REGEX,^api[0-9]+\\.,X", to("web.api1.test"), false},
      {"GEOIP,private,X", to("10.1.2.3"), true},
      {"GEOIP,PRIVATE,X", to("fe80::1"), true},
      {"GEOIP,Private,X", to("::ffff:192.168.1.1"), true},
      {"GEOIP,private,X", to("8.8.8.8"), false},
      {"GEOIP,CN,X", to("8.8.8.8"), false},  // no database: false
      {"IP-CIDR,10.0.0.0/8,X", to("10.9.9.9"), true},
      {"IP-CIDR,10.0.0.0/8,X", to("::ffff:10.9.9.9"), false},  // mapped form is IPv6 here
      {"IP-CIDR,10.0.0.0/8,X", to("ten.test"), false},
      {"IP-CIDR,10.0.0.0/8,X,no-resolve", to_domain_text("10.1.2.3"), true},
      {"IP-CIDR6,2001:db8::/32,X", to("2001:db8::1"), true},
      {"SRC-IP-CIDR,10.0.0.0/8,X", with(to("a.test"), from_ten), true},
      {"SRC-IP-CIDR,10.0.0.0/8,X", with(to("a.test"), transparent), false},
      {"SRC-PORT,5000,X", with(to("a.test"), from_ten), true},
      {"SRC-PORT,5000,X", with(to("a.test"), transparent), false},
      {"DST-PORT,443,X", to("a.test"), true},
      {"DST-PORT,443,X", to("1.2.3.4", 80), false},
      {"NETWORK,UDP,X", with(to("a.test"), udp), true},
      {"NETWORK,TCP,X", with(to("a.test"), udp), false},
      {"PROCESS-NAME,agent,X", with(to("a.test"), app("org.sample.agent", std::nullopt)), true},
      {"PROCESS-NAME,agent,X", with(to("a.test"), app("org.sample.agent", "/usr/bin/other")), false},
      {"PROCESS-NAME,curl,X", with(to("a.test"), app(std::nullopt, "/usr/bin/curl")), true},
      {"PROCESS-NAME,curl,X", to("a.test"), false},
      {"PROCESS-PATH,/usr/bin/curl,X", with(to("a.test"), app(std::nullopt, "/usr/bin/curl")), true},
      {"PROCESS-PATH-REGEX,bin/cu,X", with(to("a.test"), app(std::nullopt, "/usr/bin/curl")), true},
      {"VESK-APP,org.sample;,X", with(to("a.test"), app("org.sample.agent", std::nullopt)), true},
      {"VESK-APP,org.sample;,X", with(to("a.test"), app("org.samples", std::nullopt)), false},
      {"VESK-APP,;/Applications/Tool.app,X", with(to("a.test"), app(std::nullopt, "/Applications/Tool.app/Contents/MacOS/tool")), true},
      {"VESK-APP,;/Applications/Tool.app,X", with(to("a.test"), app(std::nullopt, "/Applications/Tool.apps/x")), false},
      {"MATCH,X", to("1.2.3.4"), true},
      {"AND,((DOMAIN,a.test)),X", to("a.test"), true},
      {"AND,((DOMAIN-SUFFIX,site.test),(NETWORK,UDP)),X", to("x.site.test"), false},
      {"AND,((DOMAIN-SUFFIX,site.test),(NETWORK,UDP)),X", with(to("x.site.test"), udp), true},
      {"OR,((DOMAIN,a.test),(DST-PORT,53)),X", to("b.test", 53), true},
      {"NOT,((DOMAIN,a.test)),X", to("b.test"), true},
      {"AND,((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NETWORK,TCP)),X", to("b.test"), true},
      {"AND,((GEOIP,private)),X", to("a.test"), false},  // logical rules never resolve
  };
  // Has to exist before the loop, because the message checked after it is logged while the
  // GEOIP,CN row is applied.
  log::ScopedCapture capture;
  for (const auto& c : cases) {
    auto parsed = config::parse_rule_line(c.line);
    ASSERT_TRUE(parsed.ok()) << c.line << ": " << parsed.error().display();
    // An empty context gives GeoIP rules no database. The rows for private in any case still
    // match, so that code is decided from the address alone.
    auto matcher = make_rule_matcher(*parsed, RuleContext{});
    ASSERT_TRUE(matcher.ok()) << c.line << ": " << matcher.error().display();
    EXPECT_EQ((*matcher)->apply(c.session), c.expected) << c.line << " for " << c.session.to_string();
    // The router answers the same through its index.
    auto router = make_router({c.line});
    // With one rule in the list a hit is position 0 and a miss is kNone, which makes the
    // comparison with 0 the same yes or no that apply gives.
    EXPECT_EQ(router->first_match(c.session) == 0, c.expected) << c.line << " for " << c.session.to_string();
  }
  EXPECT_TRUE(capture->has("GeoIP lookup failed: MMDB not available. Maybe config.mmdb is not set?"));
}

TEST(RuleKinds, DisplayPayloadAndApiView) {
  struct Case {
    std::string line, display, type, payload;
    bool resolves;
  };
  // IP-CIDR and SRC-IP-CIDR share one type name, as do the two port kinds, so display is what
  // tells source from destination. The last column follows no-resolve and not the side:
  // SRC-IP-CIDR without it also reports true. Some payloads are not the text as written: udp
  // becomes UDP, and the app path is cut to Tool.
  const std::vector<Case> cases = {
      {"DOMAIN,a.test,P", "P domain a.test", "Domain", "a.test", false},
      {"DOMAIN-SUFFIX,a.test,P", "P suffix a.test", "DomainSuffix", "a.test", false},
      {"DOMAIN-KEYWORD,ads,P", "P keyword ads", "DomainKeyword", "ads", false},
      {"GEOIP,CN,P", "GeoIP(P - CN)", "GeoIP", "CN", true},
      {"GEOIP,CN,P,no-resolve", "GeoIP(P - CN)", "GeoIP", "CN", false},
      {"IP-CIDR,10.0.0.0/8,P", "P dst 10.0.0.0/8", "IPCIDR", "10.0.0.0/8", true},
      {"SRC-IP-CIDR,10.0.0.0/8,P", "P src 10.0.0.0/8", "IPCIDR", "10.0.0.0/8", true},
      {"DST-PORT,443,P", "P dst port 443", "Port", "443", false},
      {"SRC-PORT,53,P", "P src port 53", "Port", "53", false},
      {"PROCESS-NAME,curl,P", "P process curl", "ProcessName", "curl", false},
      {"PROCESS-PATH,/bin/x,P", "P process /bin/x", "ProcessPath", "/bin/x", false},
      {"VESK-APP,;/Applications/Tool.app,P", "P app Tool", "VeskApp", "Tool", false},
      {"VESK-APP,org.sample;,P", "P app org.sample", "VeskApp", "org.sample", false},
      {"MATCH,P", "P final", "Match", "", false},
      {"NETWORK,udp,P", "P network UDP", "Network", "UDP", false},
      {"AND,((DOMAIN,a.test)),P", "P and ((DOMAIN,a.test))", "AND", "((DOMAIN,a.test))", false},
  };
  for (const auto& c : cases) {
    auto matcher = make_rule_matcher(*config::parse_rule_line(c.line), RuleContext{});
    ASSERT_TRUE(matcher.ok()) << c.line;
    const auto& m = **matcher;
    EXPECT_EQ(m.display(), c.display) << c.line;
    EXPECT_EQ(m.type_name(), c.type) << c.line;
    EXPECT_EQ(m.payload(), c.payload) << c.line;
    EXPECT_EQ(m.should_resolve_ip(), c.resolves) << c.line;
    // The view is put together from target, type_name and payload, so it has to repeat the values
    // just checked. The size is a constant 0, for single rules as for any other.
    auto view = m.api_view();
    EXPECT_EQ(view["type"], c.type);
    EXPECT_EQ(view["proxy"], "P");
    EXPECT_EQ(view["payload"], c.payload);
    EXPECT_EQ(view["size"], 0);
  }
}

TEST(LogicalRules, ParseErrors) {
  // Positions count from the text inside the outer parentheses. In (DOMAIN,a.test) x the first
  // group fills positions 0 to 14, the space is 15 and the x is 16. The row with é expects 16 as
  // well: the letter takes two bytes in UTF-8, so positions are characters and not bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NOT,((DOMAIN,a.test),(DOMAIN,b.test)),P", "NOT operator requires exactly one sub-expression"},
      {"AND,(DOMAIN,a.test),P", "expected '(' at position 0 in: DOMAIN,a.test"},
      {"AND,((DOMAIN,a.test) x(DOMAIN,b.test)),P", "expected '(' at position 16 in: (DOMAIN,a.test) x(DOMAIN,b.test)"},
      {"AND,((DOMAIN,é.test) x(DOMAIN,b.test)),P", "expected '(' at position 16 in: (DOMAIN,é.test) x(DOMAIN,b.test)"},
      {"AND,(),P", "no sub-expressions found"},
      {"AND,((DOMAIN)),P", "no comma found in expression: (DOMAIN)"},
      {"AND,((FOO,a)),P", "unsupported rule type: FOO"},
      {"AND,((RULE-SET,x)),P", "nested rule-set rules are unavailable"},
  };
  for (const auto& [line, message] : cases) {
    auto parsed = config::parse_rule_line(line);
    // The line parser accepts all of these lines. It keeps the logical payload unread, and the
    // error comes up when the matcher is built.
    ASSERT_TRUE(parsed.ok()) << line;
    auto matcher = make_rule_matcher(*parsed, RuleContext{});
    ASSERT_FALSE(matcher.ok()) << line;
    EXPECT_EQ(matcher.error().text(), message) << line;
  }
  // The remaining expressions go to the parser directly, without a rule line around them.
  RuleContext none;
  auto unwrapped = CompositeRule::parse("AND", "(DOMAIN,a.test)", none);
  ASSERT_FALSE(unwrapped.ok());
  auto bare = CompositeRule::parse("AND", "DOMAIN,a.test", none);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().text(), "composite expression must be wrapped in parentheses: DOMAIN,a.test");
  // Taking off the outer pair leaves (DOMAIN,a.test with its group still open, and the message
  // quotes that inner text.
  auto unbalanced = CompositeRule::parse("AND", "((DOMAIN,a.test)", none);
  ASSERT_FALSE(unbalanced.ok());
  EXPECT_EQ(unbalanced.error().text(), "unbalanced parentheses in: (DOMAIN,a.test");
  // The expression itself is valid here, so the operator's name is the one thing that can fail.
  auto unknown = CompositeRule::parse("XOR", "((DOMAIN,a.test))", none);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().text(), "unknown composite operator: XOR");
  // A nested operator becomes a child with children of its own, and a plain rule becomes a leaf
  // with Op::Rule. The child count is asserted before the children are indexed, since a wrong
  // count would read past the vector.
  auto tree = CompositeRule::parse("AND", "((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NETWORK,TCP))", none);
  ASSERT_TRUE(tree.ok());
  ASSERT_EQ(tree->op, LogicalExpr::Op::And);
  ASSERT_EQ(tree->children.size(), 2u);
  EXPECT_EQ(tree->children[0].op, LogicalExpr::Op::Or);
  EXPECT_EQ(tree->children[0].children.size(), 2u);
  EXPECT_EQ(tree->children[1].op, LogicalExpr::Op::Rule);
}

TEST(RuleRouter, BuildErrorsAndMatchAnswer) {
  // The first rule is fine and the second names a provider that the deps do not hold. One rule
  // that cannot be built fails the whole router; no shorter list is made from the rest.
  auto missing = RuleRouter::create(parse_all({"DOMAIN,a.test,P", "RULE-SET,absent,P"}), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "invalid config: rule provider absent was not loaded");

  // With no rules the target is MATCH and the rule is absent. The absent rule is what separates
  // this answer from a hit on a MATCH rule, which would carry its rule info.
  auto empty = make_router({});
  auto s = to("a.test");
  auto answer = skarn::runtime::sync_wait(empty->match_route(s));
  EXPECT_EQ(answer.target, "MATCH");
  EXPECT_FALSE(answer.rule);

  auto router = make_router({"DOMAIN,a.test,P,interface=eth9", "MATCH,DIRECT"});
  auto first = to("a.test");
  // The match line is logged at info, so the capture is opened at that level, and before the
  // routing that writes it.
  log::ScopedCapture capture(log::Level::Info);
  auto matched = skarn::runtime::sync_wait(router->match_route(first));
  EXPECT_EQ(matched.target, "P");
  ASSERT_TRUE(matched.rule);
  EXPECT_EQ(matched.rule->info.type_name, "Domain");
  EXPECT_EQ(matched.rule->info.payload, "a.test");
  EXPECT_EQ(matched.rule->interface, "eth9");
  EXPECT_TRUE(capture->has("matched [TCP] 0.0.0.0:0 -> a.test:443 to target P[Domain]"))
      << fmt::format("{}", fmt::join(capture->messages(), "\n"));
}

// The resolver is asked only when the walk reaches a rule that needs the
// address, and once it answered, never again.
TEST(RuleRouter, ResolvesOnlyWhenARuleNeedsTheAddress) {
  // Kept in a variable of its own because the test sets the answers and reads the call count while
  // the router shares the same object.
  auto resolver = std::make_shared<testing::CountingResolver>();
  resolver->answers["dns.test"] = boost::asio::ip::make_address("10.1.2.3");
  RouterDeps deps;
  deps.resolver = resolver;
  auto router = make_router({"DOMAIN,first.test,A", "IP-CIDR,192.168.0.0/16,LAN,no-resolve", "GEOIP,XX,GEO",
                             "IP-CIDR,10.0.0.0/8,TEN", "GEOIP,YY,GEO2", "DOMAIN-SUFFIX,late.test,LATE", "MATCH,FINAL"},
                            deps);
  struct Case {
    session::Session session;
    std::string target;
    int calls;
  };
  const std::vector<Case> cases = {
      {to("first.test"), "A", 0},                // matched before any rule needs an address
      {to("dns.test"), "TEN", 1},                // resolved once, at the first GeoIP
      {to("nowhere.late.test"), "LATE", 3},      // no answer: each of the three resolving rules asks
      {to("192.168.1.1"), "LAN", 0},             // an IP destination needs no resolution
      {to_domain_text("10.7.7.7"), "TEN", 0},    // an IP literal spelled as a domain likewise
  };
  for (const auto& c : cases) {
    // One resolver serves all the cases, so the count starts again for each.
    resolver->calls = 0;
    session::Session s = c.session;
    EXPECT_EQ(route(*router, s), c.target) << s.to_string();
    EXPECT_EQ(resolver->calls, c.calls) << s.to_string();
  }
  // Goes past route() because the address is written into the session passed by reference, and
  // route() would leave it in its copy.
  auto s = to("dns.test");
  skarn::runtime::sync_wait(router->match_route(s));
  EXPECT_EQ(s.resolved_ip, boost::asio::ip::make_address("10.1.2.3"));

  // Every address rule with no-resolve: never a query.
  auto quiet = make_router({"IP-CIDR,10.0.0.0/8,TEN,no-resolve", "GEOIP,XX,GEO,no-resolve", "MATCH,FINAL"}, deps);
  resolver->calls = 0;
  EXPECT_EQ(route(*quiet, to("dns.test")), "FINAL");
  EXPECT_EQ(resolver->calls, 0);
}

// DOMAIN-REGEX rules are found by a literal text of theirs: one that ends
// inside a longer one, several rules under one text, a name that holds the
// text but not a match, and rules with no text to go by.
TEST(RuleIndex, RegexRulesByTheirLiterals) {
  auto router = make_router({"DOMAIN-REGEX,ads[0-9],A", "DOMAIN-REGEX,^xads,B", "DOMAIN-REGEX,^cdn[0-9]+\\.shop,C",
                             "DOMAIN-REGEX,^cdn[a-z]+\\.shop,D", "DOMAIN-REGEX,^[0-9]+$,E", "MATCH,M"});
  // The first name satisfies both ads[0-9] and ^xads, and the earlier rule wins. In xadsz the
  // digit is missing, which leaves B. The name cdn.shop.test has both cdn and .shop but nothing
  // between them, where C and D want at least one character. The name 123 reaches E, whose pattern
  // offers no fixed text, and ads alone lacks its digit.
  const std::pair<const char*, const char*> cases[] = {
      {"xads1.test", "A"},  // "ads" ends where "xads" does: both count
      {"xadsz.test", "B"},  {"cdn12.shop.test", "C"}, {"cdnab.shop.test", "D"}, {"cdn.shop.test", "M"},
      {"123", "E"},         {"ads", "M"},
  };
  for (const auto& [host, target] : cases) EXPECT_EQ(route(*router, to(host)), target) << host;
}

// The first rule whose matcher applies, calling them in order.
uint32_t walk(const RuleRouter& router, const session::Session& s) {
  // The position in the list is also the number the index answers with, and a miss is kNone in
  // both, so the two results compare directly.
  for (uint32_t i = 0; i < router.rules().size(); ++i) {
    if (router.rules()[i].matcher->apply(s)) return i;
  }
  return RuleIndex::kNone;
}

// The first rules are compared by the index itself, a name or suffix by
// its last bytes as words: texts shorter than a word, of one word, just
// over, of two and past two, in capitals, at every walked position and
// past them, against the names a walk tells apart.
TEST(RuleIndex, FirstRulesAnswerAsTheirMatchers) {
  // The texts are 4, 7, 8, 9, 15 and 16 bytes long, on both sides of 8 and of 16. A name below a
  // suffix also has the dot before it, which turns 7 and 8 into 8 and 9, and 15 and 16 into 16 and
  // 17.
  const std::string keys[] = {"a.io", "ab.test", "abc.test", "abcd.test", "abcdefg.test.io", "abcdefgh.test.io",
                              "Caps.Test"};
  for (const std::string kind : {"DOMAIN", "DOMAIN-SUFFIX"}) {
    for (const auto& key : keys) {
      for (std::size_t at = 0; at <= 4; ++at) {
        // These sessions carry no app, so the filler rules never match; they push the rule under
        // test to positions 0 to 4.
        std::vector<std::string> lines(at, "PROCESS-NAME,nobody,F");
        lines.push_back(kind + "," + key + ",HIT");
        // A name under io that the rule under test refuses still has a match here, at position at
        // + 1. This checks that the search goes on correctly after a refusal.
        lines.push_back("DOMAIN-SUFFIX,io,IO");
        auto router = make_router(lines);
        ASSERT_TRUE(router);
        const std::string lowered = lowered_name(key);
        std::string off_by_one = lowered;
        // Changes the first byte and keeps the length, so the byte farthest from the end is the
        // one difference. The choice between q and r makes sure the byte changes even for a key
        // that starts with q.
        off_by_one[0] = off_by_one[0] == 'q' ? 'r' : 'q';
        for (const std::string& host : {lowered, "x." + lowered, "x" + lowered, lowered.substr(1), "www.x." + lowered,
                                        off_by_one, "x." + off_by_one, lowered + ".io", std::string("10.0.0.1")}) {
          const session::Session s = to(host);
          EXPECT_EQ(router->first_match(s), walk(*router, s)) << kind << "," << key << " at " << at << " for " << host;
        }
      }
    }
  }
}

// The index answers what walking the list in order answers, over random
// lists of every indexed kind and random sessions.
TEST(RuleIndex, AgreesWithTheInOrderWalk) {
  // A fixed seed lets a failing round come up again on the next run. Every draw feeds the ones
  // after it, so adding or removing one changes all later lists and sessions.
  std::mt19937 rng(20);
  // Few and short labels, so that random names and random rules meet often; some are also parts of
  // others, as a is of ads.
  const std::vector<std::string> labels = {"a", "b", "cdn", "site", "test", "ads", "x"};
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
  auto name = [&] {
    std::string n = pick(labels);
    // Adds zero to two labels, for names of one to three.
    for (int i = 0, k = static_cast<int>(rng() % 3); i < k; ++i) n += "." + pick(labels);
    return n;
  };
  // The second and third bytes are 0 to 2, which lets the random networks below take some
  // addresses and refuse others.
  auto address = [&] { return "10." + std::to_string(rng() % 3) + "." + std::to_string(rng() % 3) + ".1"; };
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> lines;
    const int count = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < count; ++i) {
      const std::string target = "T" + std::to_string(i);
      // Thirteen outcomes for twelve numbered cases; the last one falls to default.
      switch (rng() % 13) {
        case 0: lines.push_back("DOMAIN," + name() + "," + target); break;
        case 1: lines.push_back("DOMAIN-SUFFIX," + name() + "," + target); break;
        // Takes the first one or two letters of a label. substr stops at the end of the text, so
        // the label a simply stays a.
        case 2: lines.push_back("DOMAIN-KEYWORD," + pick(labels).substr(0, 1 + rng() % 2) + "," + target); break;
        case 3: lines.push_back("IP-CIDR,10." + std::to_string(rng() % 3) + ".0.0/" + std::to_string(8 + 8 * (rng() % 3)) + "," + target + ",no-resolve"); break;
        case 4: lines.push_back("DST-PORT," + std::to_string(rng() % 2 ? 443 : 80) + "," + target); break;
        case 5: lines.push_back(std::string("NETWORK,") + (rng() % 2 ? "UDP" : "TCP") + "," + target); break;
        case 6: {
          // Literal texts the index keys on (at the start, at the end,
          // inside, shared by several rules) and none at all.
          const std::string label = pick(labels);
          const std::string shapes[] = {"^" + label + "\\.", "\\." + label + "$", label + "[a-z.]*" + pick(labels),
                                        "^(" + label + "|cdn)\\.", "^[a-c]+\\.", "s?" + label};
          // The draw must stay within the six shapes above; adding or dropping one means changing
          // this number too.
          lines.push_back("DOMAIN-REGEX," + shapes[rng() % 6] + "," + target);
          break;
        }
        case 7: lines.push_back("AND,((DOMAIN-KEYWORD," + pick(labels) + "),(DST-PORT,443))," + target); break;
        case 8: lines.push_back("SRC-IP-CIDR,10.0.0.0/8," + target + ",no-resolve"); break;
        // This kind asks for resolution, but first_match never resolves. It sees an address just
        // when the session already has one, as the walk does.
        case 9: lines.push_back("IP-CIDR,10.0.0.0/8," + target); break;
        case 10: lines.push_back(std::string("PROCESS-NAME,") + (rng() % 2 ? "curl" : "agent") + "," + target); break;
        case 11: lines.push_back("PROCESS-PATH,/usr/bin/curl," + target); break;
        // A MATCH rule hides everything behind it, so it is added in one of four draws of this
        // case. The other draws add nothing: a list may be shorter than count, or even empty, and
        // the target numbers need not equal positions.
        default: if (rng() % 4 == 0) lines.push_back("MATCH," + target); break;
      }
    }
    auto router = make_router(lines);
    ASSERT_TRUE(router);
    for (int probe = 0; probe < 40; ++probe) {
      // About one session in three goes to an IP and the rest to a name, on the two ports the port
      // rules use.
      session::Session s = rng() % 3 == 0 ? to(address(), rng() % 2 ? 443 : 80) : to(name(), rng() % 2 ? 443 : 80);
      if (rng() % 2) s.network = session::Network::Udp;
      // Puts the source inside the network of the SRC-IP-CIDR rules; without it they have no such
      // address to match.
      if (rng() % 2) s.source = session::SocketAddr(boost::asio::ip::make_address("10.0.0.9"), 1);
      // Covers a path alone, an id alone, both, and no app, because process names are read from
      // the path when there is one and otherwise from the id.
      switch (rng() % 4) {
        case 0: s.source_app = session::SourceApp{std::nullopt, "/usr/bin/curl"}; break;
        case 1: s.source_app = session::SourceApp{"org.sample.agent", std::nullopt}; break;
        case 2: s.source_app = session::SourceApp{"org.sample.agent", "/opt/agent"}; break;
        default: break;
      }
      // Gives some names an address as if a resolver had answered, so that name rules and address
      // rules compete for the same session.
      if (s.destination.is_domain() && rng() % 4 == 0) s.resolved_ip = boost::asio::ip::make_address(address());
      // Stops at the first difference and prints the session with its whole rule list, which is
      // enough to rebuild the case by hand.
      ASSERT_EQ(router->first_match(s), walk(*router, s)) << s.to_string() << "\n" << fmt::format("{}", fmt::join(lines, "\n"));
    }
  }
}

}  // namespace
}  // namespace skarn::app::router
