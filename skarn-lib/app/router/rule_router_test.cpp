#include "skarn-lib/app/router/rule_router.h"

#include <gtest/gtest.h>

#include "skarn-lib/app/geodata/run_awaitable.h"
#include "skarn-lib/common/trie/string_trie.h"
#include "skarn-lib/config/rules/rule_line_parser.h"

namespace skarn::app::router {
namespace {

std::string route(RuleRouter& router, const std::string& host) {
  session::Session s;
  auto destination = session::SocksAddr::try_from_host_port(host, 443);
  EXPECT_TRUE(destination.ok());
  s.destination = *destination;
  return skarn::testing::run_awaitable(router.match_route(s)).target;
}

// A name is lowered once, where its address is built; the rules and the
// tries behind them then compare bytes.
TEST(RuleRouter, MixedCaseNamesReachLowerCaseRules) {
  std::vector<config::ParsedRule> rules;
  for (const char* line : {"DOMAIN,shop.test,EXACT", "DOMAIN-SUFFIX,suffix.test,SUFFIX", "MATCH,DEFAULT"}) {
    auto rule = config::parse_rule_line(line);
    ASSERT_TRUE(rule.ok()) << line;
    rules.push_back(std::move(rule).value());
  }
  RuleRouter router(std::move(rules));
  EXPECT_EQ(route(router, "Shop.Test"), "EXACT");
  EXPECT_EQ(route(router, "SHOP.TEST"), "EXACT");
  EXPECT_EQ(route(router, "A.Suffix.TEST"), "SUFFIX");
  EXPECT_EQ(route(router, "other.test"), "DEFAULT");

  auto address = session::SocksAddr::try_from_host_port("Shop.Test", 443);
  ASSERT_TRUE(address.ok());
  StringTrie<bool> trie;
  trie.insert("shop.test", std::make_shared<const bool>(true));
  EXPECT_TRUE(trie.contains(address->domain()->name));
  EXPECT_FALSE(trie.contains("Shop.Test"));
}

}  // namespace
}  // namespace skarn::app::router
