#include "skarn-lib/config/internal/internal_config_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skarn-lib/config/internal/convert_test_util.h"

namespace skarn::config {
namespace {

TEST(InternalConfigJson, ShowsTheConfigurationWithoutSecrets) {
  auto c = testing::convert_text(R"(
secret: hunter2
authentication: ['alice:wonderland']
socks-port: 1080
proxies:
  - {name: p1, type: trojan, server: s, port: 443, password: trojan-pass}
proxy-groups:
  - {name: g, type: load-balance, url: 'http://t', interval: 60, proxies: [p1], strategy: round-robin}
rules: ['IP-CIDR,10.0.0.0/8,g,no-resolve', 'MATCH,DIRECT']
rule-providers:
  r: {type: http, url: 'https://user:token@rules.example/list?key=abc', behavior: domain}
listeners:
  - {name: a, type: anytls, listen: 0.0.0.0, port: 8443, password: any-pass, private-key: KEYDATA,
     users: [[u, user-pass]]}
dns:
  nameserver: ['tls://1.1.1.1?proxy=g']
tun: {enable: true, gateway: nope}
)");
  ASSERT_TRUE(c.ok()) << c.error().display();
  auto j = internal_config_json(*c);
  std::string text = j.dump();
  for (const char* secret : {"hunter2", "wonderland", "trojan-pass", "any-pass", "user-pass", "KEYDATA", "token",
                             "key=abc"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(j["general"]["secret"], "********");
  EXPECT_EQ(j["outbounds"], nlohmann::ordered_json({"DIRECT", "REJECT", "p1", "g"}));
  EXPECT_EQ(j["proxies"][2], nlohmann::ordered_json({{"name", "p1"}, {"type", "trojan"}}));
  EXPECT_EQ(j["proxy-groups"][0]["strategy"], "round-robin");
  EXPECT_EQ(j["rules"][0], nlohmann::ordered_json(
                               {{"type", "IP-CIDR"}, {"payload", "10.0.0.0/8"}, {"target", "g"}, {"no-resolve", true}}));
  EXPECT_EQ(j["rule-providers"]["r"]["url"], "https://********@rules.example/list?********");
  EXPECT_EQ(j["rule-providers"]["r"]["path"].get<std::string>().rfind("rules/", 0), 0u);
  EXPECT_EQ(j["listeners"].size(), 2u);
  EXPECT_EQ(j["dns"]["nameserver"][0],
            nlohmann::ordered_json({{"protocol", "DoT"}, {"host", "1.1.1.1"}, {"port", 853}, {"proxy", "g"}}));
  EXPECT_EQ(j["tun"]["error"], "invalid config: parse tun gateway: invalid IP address syntax");
}

// `skarn check` prints the text writer's output; it must be the printer's
// own, byte for byte, for texts that need escaping, empty lists and every
// optional member of a rule.
TEST(InternalConfigJson, TheTextIsThePrintersOutputByteForByte) {
  const char* profiles[] = {
      "mixed-port: 7890\n",
      "proxies: []\nrules: []\n",
      R"(
experimental: {ignore-resolve-fail: true}
proxies:
  - {name: "香港 01 \"quoted\" back\\slash", type: ss, server: 1.2.3.4, port: 8388, cipher: aes-128-gcm,
     password: x}
  - {name: "tab\there", type: socks5, server: s.example, port: 1080}
  - {name: "ctl\u0001\u007f", type: http, server: h.example, port: 80}
proxy-groups:
  - {name: "组", type: select, proxies: ["香港 01 \"quoted\" back\\slash", DIRECT]}
rules:
  - 'DOMAIN-SUFFIX,例子.cn,组'
  - 'IP-CIDR,10.0.0.0/8,DIRECT,no-resolve'
  - 'GEOIP,CN,DIRECT,no-resolve,interface=eth0'
  - 'DOMAIN-KEYWORD,a"b\c,REJECT'
  - 'MATCH,tab	here'
listeners:
  - {name: "in \"1\"", type: socks, listen: 127.0.0.1, port: 1081}
hosts: {'ü.lan': 10.0.0.1}
tun: {enable: true, gateway: nope}
)",
  };
  // Long enough for its rules to be written in chunks on several threads.
  std::string many_rules = "rules:\n";
  for (int i = 0; i < 12000; ++i) {
    many_rules += i % 3 == 0   ? "  - 'DOMAIN-KEYWORD,k\"" + std::to_string(i) + ",DIRECT'\n"
                  : i % 3 == 1 ? "  - IP-CIDR,10.0.0.0/8,REJECT,no-resolve\n"
                               : "  - DOMAIN-REGEX,^a" + std::to_string(i) + "[0-9]*$,DIRECT\n";
  }
  std::vector<std::string> texts(std::begin(profiles), std::end(profiles));
  texts.push_back(many_rules);
  for (const std::string& profile : texts) {
    auto c = testing::convert_text(profile);
    ASSERT_TRUE(c.ok()) << profile << ": " << c.error().display();
    EXPECT_EQ(internal_config_text(*c),
              internal_config_json(*c).dump(2, ' ', false, nlohmann::json::error_handler_t::replace))
        << profile;
  }
}

}  // namespace
}  // namespace skarn::config
