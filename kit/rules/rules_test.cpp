/*
 * Tests the rule helpers of kit, from checking a single rule to previewing a route, and holds
 * several of them against the engine's own code. Rule lines the kit writes are read back with
 * parse_rule_line, and the route preview is compared with a real RuleRouter built from the same
 * rules. The tests share no state: each builds its own table or profile text, and engine_target is
 * the one helper that runs the router. Most tables print the offending input on failure, so a new
 * case needs only a new row.
 */
#include <gtest/gtest.h>

#include "kit/profiles/profile_configuration_inspector.h"
#include "kit/rules/application_rule.h"
#include "kit/rules/connection_destination_rule_planner.h"
#include "kit/rules/custom_rule_validator.h"
#include "kit/rules/geosite_category_index.h"
#include "kit/rules/route_match_engine.h"
#include "skarn-lib/common/runtime/sync_wait.h"
#include "skarn-lib/app/router/rule_router.h"
#include "skarn-lib/config/rules/rule_line_parser.h"

namespace kit {
namespace {

using Outcome = RouteMatchAssessment::Outcome;

// Each value is tried with the DIRECT target, so that only the value can decide the result.
// Targets and options are then checked on their own, and finally whole lines are carried to the
// engine's parser and back.
TEST(CustomRuleValidator, ValuesByKindAndTheEnginesReading) {
  using K = CustomRuleKind;
  struct Case {
    K kind;
    std::string value;
    bool valid;
  };
  const std::vector<Case> cases = {
      {K::domain, "example.com", true},        {K::domain, "exa mple.com", false},
      {K::domainSuffix, "co.uk", true},         {K::domainSuffix, ".example.com", false},
      {K::domainSuffix, "-bad.com", false},     {K::domainKeyword, "google", true},
      {K::domainKeyword, "two words", false},   {K::ipCIDR, "10.0.0.0/8", true},
      {K::ipCIDR, "10.0.0.0/33", false},        {K::ipCIDR, "2001:db8::/32", false},
      {K::ipCIDR6, "2001:db8::/32", true},      {K::ipCIDR6, "10.0.0.0/8", false},
      {K::geoIP, "CN", true},                   {K::geoIP, "C1", false},
      {K::geoSite, "category-ads-all", true},   {K::geoSite, "a b", false},
      {K::dstPort, "443", true},                {K::dstPort, "0", false},
      {K::dstPort, "65536", false},             {K::application, "com.example.app;", true},
      {K::application, "com.example", false},  {K::domain, "a,b.com", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CustomRuleValidator::validate(c.kind, c.value, CustomRuleTarget::direct()).valid, c.valid)
        << custom_rule_kind_text(c.kind) << " " << c.value;
  // The value a.com is good here, so these two fail on the target alone: an empty name, and a name
  // with a leading space.
  EXPECT_FALSE(CustomRuleValidator::validate(K::domain, "a.com", CustomRuleTarget::named("")).valid);
  EXPECT_FALSE(CustomRuleValidator::validate(K::domain, "a.com", CustomRuleTarget::named(" Proxy")).valid);

  // The option is refused with an error rather than dropped, since a domain rule has no address
  // lookup to suppress. The text is compared whole, so rewording the message breaks this test.
  auto with_no_resolve = parse_custom_rule("DOMAIN,a.com,DIRECT,no-resolve", "x");
  ASSERT_FALSE(with_no_resolve.ok());
  EXPECT_EQ(with_no_resolve.error().description, "no-resolve applies only to IP and GEOIP rules.");
  // Every accepted rule's line is one the engine reads.
  for (const char* line : {"IP-CIDR,192.168.0.0/16,DIRECT,no-resolve", "GEOIP,CN,Proxy", "DST-PORT,22,REJECT"}) {
    auto rule = parse_custom_rule(line, "id", "note");
    ASSERT_TRUE(rule.ok()) << line << ": " << rule.error().description;
    // The line must come back character for character, options included. The note passed as third
    // argument is kept in the comment field and must not leak into the line.
    EXPECT_EQ(rule->toSkarnString(), line);
    EXPECT_EQ(rule->comment, "note");
    EXPECT_TRUE(skarn::config::parse_rule_line(rule->toSkarnString()).ok());
  }
}

TEST(CustomRuleBatch, ReportsCountsAndEachRejectedLine) {
  const std::string text =
      "# my rules\n"
      "DOMAIN-SUFFIX,example.com,DIRECT\n"
      "\n"
      "DOMAIN-KEYWORD,tracker\n"           // takes the form's target
      "DOMAIN-SUFFIX,example.com,DIRECT\n"  // a repeat
      "IP-CIDR,10.0.0.0/99,DIRECT\n"
      "GEOSITE,not-a-category,Proxy\n"
      "BOGUS,x,DIRECT\n"
      "  // a note\n"
      "DST-PORT,8443,Proxy,no-resolve\n";
  // The callback adds a check of the caller's own: a returned text rejects the rule and becomes
  // its reason, while nullopt lets it pass. Here it refuses every GEOSITE rule.
  auto report = parse_custom_rule_batch(text, CustomRuleTarget::reject(), [](const CustomRule& r) {
    return r.kind == CustomRuleKind::geoSite ? std::optional<std::string>("Unknown GeoSite category.") : std::nullopt;
  });
  EXPECT_EQ(report.acceptedCount(), 2u);
  EXPECT_EQ(report.rejectedCount(), 5u);
  EXPECT_FALSE(report.exceededLimit);
  ASSERT_EQ(report.accepted.size(), 2u);
  EXPECT_EQ(report.accepted[1].toSkarnString(), "DOMAIN-KEYWORD,tracker,REJECT");
  // Accepted rules need distinct ids, because CustomRuleStore refuses a list in which two rules
  // share one.
  EXPECT_NE(report.accepted[0].id, report.accepted[1].id);
  std::vector<std::int64_t> lines;
  for (const auto& r : report.rejected) lines.push_back(r.lineNumber);
  // Numbers count from 1 over the raw text, skipped lines included, so they point at the line the
  // user sees.
  EXPECT_EQ(lines, (std::vector<std::int64_t>{5, 6, 7, 8, 10}));
  EXPECT_EQ(report.rejected[0].reason, "The same rule appears earlier in the list.");
  EXPECT_EQ(report.rejected[2].reason, "Unknown GeoSite category.");
  EXPECT_EQ(report.rejected[3].text, "BOGUS,x,DIRECT");

  // The host names all differ, so the limit of 500 is what stops the 501st rule and not the check
  // for repeats.
  std::string many;
  for (int i = 0; i < 501; ++i) many += "DOMAIN,host" + std::to_string(i) + ".test,DIRECT\n";
  auto capped = parse_custom_rule_batch(many, CustomRuleTarget::direct());
  EXPECT_TRUE(capped.exceededLimit);
  EXPECT_EQ(capped.acceptedCount(), 500u);
}

// The path holds a comma and spaces on purpose. Written raw, the comma would split the rule line
// into extra fields, so the payload has to carry the path in a form that the engine's parser turns
// back into the same text.
TEST(ApplicationRule, PayloadRoundTripsThroughTheEngine) {
  auto rule = make_application_rule("id", "com.example.app", "/opt/My App, v2/run", "My App",
                                    CustomRuleTarget::named("Proxy"));
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->comment, "My App");
  auto parsed = skarn::config::parse_rule_line(rule->toSkarnString());
  ASSERT_TRUE(parsed.ok()) << rule->toSkarnString();
  const auto& app = std::get<skarn::config::rule::VeskApp>(parsed->body);
  EXPECT_EQ(app.path, "/opt/My App, v2/run");
  const auto match = ApplicationRuleMatch::decode(rule->value);
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(match->bundleIdentifier, "com.example.app");
  // An identifier also covers those below it, but only at a dot: com.example.app.helper matches,
  // while com.example.application merely begins with the same letters and does not.
  EXPECT_TRUE(match->matches("com.example.app.helper", std::nullopt));
  EXPECT_FALSE(match->matches("com.example.application", std::nullopt));
  // The path is enough by itself when the identifier of the running application is not known.
  EXPECT_TRUE(match->matches(std::nullopt, "/opt/My App, v2/run"));
  // With neither an identifier nor a path there is nothing to match on, and a path must be
  // absolute, so both calls give no rule.
  EXPECT_FALSE(make_application_rule("id", std::nullopt, "", "x", CustomRuleTarget::direct()).has_value());
  EXPECT_FALSE(make_application_rule("id", std::nullopt, "relative/path", "x", CustomRuleTarget::direct()).has_value());
}

// An address becomes a range of exactly one host, /32 or /128, with noResolve set. A name is
// offered as an exact rule and as a suffix rule. The vectors are compared whole, so the order of
// the candidates counts too.
TEST(ConnectionDestinationRulePlanner, AddressesNamesAndParents) {
  using K = CustomRuleKind;
  struct Case {
    const char* destination;
    std::vector<ConnectionDestinationRuleCandidate> candidates;
  };
  // CDN.Example.com. is put in lower case and loses its last dot, then gives itself and its parent
  // example.com. For example.com the suffix is the name itself, as the parent would be the whole
  // of com. A single label such as localhost yields nothing.
  for (const auto& c : {Case{"203.0.113.7", {{K::ipCIDR, "203.0.113.7/32", true}}},
                        Case{"2001:db8::1", {{K::ipCIDR6, "2001:db8::1/128", true}}},
                        Case{"[2001:db8::1]", {{K::ipCIDR6, "2001:db8::1/128", true}}},
                        Case{"CDN.Example.com.", {{K::domain, "cdn.example.com", false},
                                                  {K::domainSuffix, "example.com", false}}},
                        Case{"example.com", {{K::domain, "example.com", false}, {K::domainSuffix, "example.com", false}}},
                        // What the custom rules refuse is never offered.
                        Case{"bad name.example.com", {{K::domainSuffix, "example.com", false}}},
                        Case{"localhost", {}}, Case{"", {}}}) {
    const auto candidates = ConnectionDestinationRulePlanner::candidates(c.destination);
    EXPECT_EQ(candidates, c.candidates) << c.destination;
    for (const auto& candidate : candidates) {
      // Each candidate is run through the validator, so that the planner cannot offer a rule which
      // the user would then be unable to save.
      CustomRule rule{"id", candidate.kind, candidate.value, CustomRuleTarget::direct(), candidate.noResolve};
      EXPECT_TRUE(CustomRuleValidator::validate(rule).valid) << rule.toSkarnString();
    }
  }
}

TEST(GeoSiteCategoryIndex, ReadsCategoryCodes) {
  // Two entries: {country_code "CN", domain {...}} and {country_code "category-ads-all"}.
  Bytes data = {0x0A, 0x0A, 0x0A, 0x02, 'C', 'N', 0x12, 0x04, 0x12, 0x02, 'c', 'n'};
  const std::string ads = "category-ads-all";
  data.push_back(0x0A);
  // The outer length counts the two bytes in front of the name as well: 16 characters give 18 here
  // and 16 for the inner length. A longer test name must keep both small enough for one byte.
  data.push_back(static_cast<std::uint8_t>(ads.size() + 2));
  data.push_back(0x0A);
  data.push_back(static_cast<std::uint8_t>(ads.size()));
  data.insert(data.end(), ads.begin(), ads.end());
  auto index = GeoSiteCategoryIndex::fromData(data);
  ASSERT_TRUE(index.ok()) << index.error().description;
  EXPECT_EQ(index->size(), 2u);
  // Lookups ignore case on both sides, so cn finds the stored CN. An attribute after @ is cut off
  // before the lookup, as categoryCode shows below.
  EXPECT_TRUE(index->contains("cn"));
  EXPECT_TRUE(index->contains("CATEGORY-ADS-ALL@ads"));
  EXPECT_FALSE(index->contains("google"));
  EXPECT_EQ(GeoSiteCategoryIndex::categoryCode("Category-Ads@cn"), "category-ads");
  // Empty data has to fail like damaged data; an index without categories would make every GEOSITE
  // rule look unknown.
  for (Bytes bad : {Bytes{}, Bytes{0x0A, 0x09, 0x0A}, Bytes{0x0A, 0x02, 0x12, 0x00}, Bytes{0xFF}})
    EXPECT_FALSE(GeoSiteCategoryIndex::fromData(bad).ok());
}

TEST(RouteDestination, ParsesWhatPeopleType) {
  struct Case {
    std::string text;
    std::optional<RouteDestination> expected;
  };
  // A port that is written wins over the scheme's, so http with :8080 gives 8080, while https
  // without one gives 443. Bare 2001:DB8::1 is read as an address without a port, so a port needs
  // the brackets. Port 99999 makes the whole text invalid instead of being dropped, and a..b fails
  // on its empty label.
  const std::vector<Case> cases = {
      {"Example.COM", RouteDestination{"example.com", false, std::nullopt}},
      {"  example.com.  ", RouteDestination{"example.com", false, std::nullopt}},
      {"https://user@www.example.com/path?q=1", RouteDestination{"www.example.com", false, 443}},
      {"http://example.com:8080/", RouteDestination{"example.com", false, 8080}},
      {"example.com:22", RouteDestination{"example.com", false, 22}},
      {"10.1.2.3", RouteDestination{"10.1.2.3", true, std::nullopt}},
      {"[2001:db8::1]:443", RouteDestination{"2001:db8::1", true, 443}},
      {"2001:DB8::1", RouteDestination{"2001:db8::1", true, std::nullopt}},
      {"", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"example.com:99999", std::nullopt},
      {"a..b", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RouteDestination::parse(c.text), c.expected) << c.text;
}

// The fixture's rules, each with its own target so a target names its rule.
const char* const kPreviewProfile =
    "rules:\n"
    "  - DOMAIN,exact.test,R1\n"
    "  - DOMAIN-SUFFIX,suffix.test,R2\n"
    "  - DOMAIN-KEYWORD,keyword,R3\n"
    "  - IP-CIDR,10.0.0.0/8,R4,no-resolve\n"
    "  - IP-CIDR6,2001:db8::/32,R5,no-resolve\n"
    "  - DST-PORT,8443,R6\n"
    "  - MATCH,R7\n";

// Asks the engine's router about one connection and waits for its answer, returning the target's
// name. Since the targets R1 to R7 are unique, the name tells which rule matched.
std::string engine_target(skarn::app::router::RuleRouter& router, const std::string& host, std::uint16_t port) {
  skarn::session::Session s;
  auto destination = skarn::session::SocksAddr::try_from_host_port(host, port);
  EXPECT_TRUE(destination.ok());
  s.destination = *destination;
  return skarn::runtime::sync_wait(router.match_route(s)).target;
}

// Both sides get their rules from one inspected profile, so a difference in the targets can only
// come from how the rules are matched.
TEST(RouteMatchEngine, PicksTheRuleTheEnginesRouterPicks) {
  auto summary = ProfileConfigurationInspector::inspect(kPreviewProfile, {});
  ASSERT_TRUE(summary.ok());
  std::vector<skarn::config::ParsedRule> parsed;
  for (const auto& r : summary->rules) {
    std::string line = r.kind + "," + (r.payload ? *r.payload + "," : "") + r.target;
    for (const auto& o : r.options) line += "," + o;
    auto p = skarn::config::parse_rule_line(line);
    ASSERT_TRUE(p.ok()) << line;
    parsed.push_back(std::move(*p));
  }
  auto router = skarn::app::router::RuleRouter::create(std::move(parsed), {});
  ASSERT_TRUE(router.ok()) << router.error().display();

  struct Case {
    std::string typed;   // what the user types
    std::string host;    // the session the engine sees
    std::uint16_t port;  // (a URL's port, or one the preview does not depend on)
  };
  // Between them the rows reach all seven rules. notsuffix.test shows that a suffix matches only
  // at a dot, so it falls through to the port rule R6, and other.example on port 80 passes that
  // rule and ends at R7.
  const std::vector<Case> cases = {
      {"exact.test", "exact.test", 443},        {"https://a.Suffix.test/x", "a.suffix.test", 443},
      {"suffix.test", "suffix.test", 443},      {"notsuffix.test:8443", "notsuffix.test", 8443},
      {"my-keyword-site.org", "my-keyword-site.org", 443},
      {"10.9.8.7", "10.9.8.7", 443},            {"[2001:db8::5]:80", "2001:db8::5", 80},
      {"192.0.2.1:8443", "192.0.2.1", 8443},    {"http://other.example", "other.example", 80},
  };
  for (const Case& c : cases) {
    const auto assessment = RouteMatchEngine::assess(c.typed, summary->rules, summary->ruleCount);
    // This must stop the test on failure, because result is filled only for a match and is
    // dereferenced next.
    ASSERT_EQ(assessment.outcome, Outcome::match) << c.typed;
    EXPECT_EQ(assessment.result->rule.target, engine_target(**router, c.host, c.port)) << c.typed;
  }
  // A bare name that no domain rule takes reaches the port rule, whose port
  // it does not say: a port is needed at rule 6, not a guess (and not
  // something only the running engine knows).
  const auto bare = RouteMatchEngine::assess("other.example", summary->rules, summary->ruleCount);
  EXPECT_EQ(bare.outcome, Outcome::needsPort);
  EXPECT_EQ(bare.undecidableRuleNumber, 6);
  EXPECT_EQ(RouteMatchEngine::assess("not a host", summary->rules).outcome, Outcome::invalidDestination);
}

TEST(RouteMatchEngine, RuntimeRulesAndMissingRulesAreUndecidable) {
  auto summary = ProfileConfigurationInspector::inspect(
      "rules:\n  - GEOSITE,cn,DIRECT\n  - IP-CIDR,10.0.0.0/8,DIRECT\n  - GEOIP,CN,DIRECT,no-resolve\n"
      "  - PROCESS-NAME,curl,DIRECT\n",
      {});
  ASSERT_TRUE(summary.ok());
  const auto& rules = summary->rules;
  // A name meets GEOSITE first; an address skips it and is decided by the CIDR.
  EXPECT_EQ(RouteMatchEngine::assess("a.test", rules).undecidableRuleNumber, 1);
  const auto ip = RouteMatchEngine::assess("10.0.0.1", rules);
  EXPECT_EQ(ip.outcome, Outcome::match);
  EXPECT_EQ(ip.result->ruleNumber, 2);
  EXPECT_EQ(RouteMatchEngine::assess("192.0.2.1", rules).undecidableRuleNumber, 3);  // the country database
  // Fewer rules given than the profile has: the rest may decide.
  auto only_domain = ProfileConfigurationInspector::inspect("rules:\n  - DOMAIN,a.test,DIRECT\n", {});
  // The count equals the one rule given, so the list is complete and running off its end is a
  // certain answer.
  EXPECT_EQ(RouteMatchEngine::assess("b.test", only_domain->rules, 1).outcome, Outcome::noMatch);
  const auto partial = RouteMatchEngine::assess("b.test", only_domain->rules, 5);
  EXPECT_EQ(partial.outcome, Outcome::undecidable);
  // Four of the five rules were not given, so no single rule can be named as the cause.
  EXPECT_FALSE(partial.undecidableRuleNumber.has_value());
}

}  // namespace
}  // namespace kit
