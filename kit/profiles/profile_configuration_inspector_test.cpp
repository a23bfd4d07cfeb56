/*
 * Checks that a profile text turns into the expected summary, mostly by comparing whole values, so
 * that a change in a field not thought of here fails too. Texts come from files under testdata,
 * from YAML written in the tests, or from the node compiler's output. The helper inspected()
 * unwraps the summary and records a failure if there is none. The test of texts that must fail
 * calls the inspector directly, since it needs the error code.
 */
#include "kit/profiles/profile_configuration_inspector.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kit/profiles/vesk_node_profile_compiler.h"
#include "kit/profiles/vesk_node_uri.h"

namespace kit {
namespace {

// The path is relative, so the tests must run from the directory that holds testdata. A file that
// cannot be opened leaves the text empty and is caught by the emptiness check. EXPECT is used
// because the fatal ASSERT macros cannot stand in a function that returns a value.
std::string fixture(const std::string& name) {
  std::ifstream in("testdata/" + name);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// The error is read only when the expectation fails, so error() is not called on a successful
// result. After a failure an empty summary is returned and the test runs on.
ProfileConfigurationSummary inspected(const std::string& yaml, const std::vector<CustomRule>& rules = {}) {
  auto summary = ProfileConfigurationInspector::inspect(yaml, rules);
  EXPECT_TRUE(summary.ok()) << summary.error().description;
  return summary.ok() ? *summary : ProfileConfigurationSummary{};
}

TEST(ProfileConfigurationInspector, SummarisesAFullProfile) {
  const auto s = inspected(fixture("inspect_full.yaml"));

  using Status = ProxyCoreStatus;
  // Ids follow the list position, and entries that are pending or unsupported keep their place, so
  // they do not shift the ids after them.
  const std::vector<ProxyConfigurationSummary> proxies = {
      {0, "tokyo", "trojan", Status::recognized},  // its merged keys are read as the engine reads them
      {1, "osaka ss", "ss", Status::recognized},
      {2, "broken vless", "vless", Status::pendingCoreCheck},  // no uuid
      {3, "legacy", "snell", Status::unsupported},
  };
  EXPECT_EQ(s.proxies, proxies);

  // ASSERT ends the test when the size is wrong; the indexing below would otherwise read past the
  // end.
  ASSERT_EQ(s.proxyGroups.size(), 2u);
  // The count of 4 covers the listed names only: the provider "airport" is kept apart and adds
  // nothing to it.
  EXPECT_EQ(s.proxyGroups[0], (ProxyGroupConfigurationSummary{
                                  0, "Proxy", "select", 4, {"tokyo", "osaka ss", "Auto", "DIRECT"}, {"airport"}}));
  EXPECT_EQ(s.proxyGroups[1].type, "url-test");
  EXPECT_EQ(s.proxyGroups[1].memberCount, 2);

  using PK = ProviderConfigurationSummary::Kind;
  EXPECT_EQ(s.proxyProviders, (std::vector<ProviderConfigurationSummary>{
                                  {0, "airport", "http", PK::proxy}, {1, "local", "file", PK::proxy}}));
  EXPECT_EQ(s.ruleProviders, (std::vector<ProviderConfigurationSummary>{
                                 {0, "ads", "http · domain", PK::rule}, {1, "lan", "file · ipcidr", PK::rule}}));

  ASSERT_EQ(s.rules.size(), 6u);
  // Commas inside the parentheses belong to the payload, so a plain split at each comma would give
  // the wrong target. Id 2 and number 3 are the same place, counted from 0 and from 1.
  EXPECT_EQ(s.rules[2], (RuleConfigurationSummary{2, 3, "AND", "((NETWORK,udp),(GEOSITE,category-games))", "Proxy", false}));
  EXPECT_EQ(s.rules[3], (RuleConfigurationSummary{3, 4, "IP-CIDR", "10.0.0.0/8", "DIRECT", false, {"no-resolve"}}));
  // The payload must be absent here; an empty string would not compare equal to std::nullopt.
  EXPECT_EQ(s.rules[5], (RuleConfigurationSummary{5, 6, "MATCH", std::nullopt, "Proxy", false}));

  EXPECT_EQ(s.proxyCount, 4);
  EXPECT_EQ(s.proxyGroupCount, 2);
  EXPECT_EQ(s.proxyProviderCount, 2);
  EXPECT_EQ(s.ruleCount, 6);
  EXPECT_EQ(s.ruleProviderCount, 2);

  // GEOSITE inside a logic rule and GEOIP both count.
  EXPECT_EQ(s.requiredRoutingResources,
            (std::vector<RoutingResourceKind>{RoutingResourceKind::countryMMDB, RoutingResourceKind::geoSite}));
  EXPECT_TRUE(s.profileIPv6Enabled);

  using T = DNSUpstreamTransport;
  DNSConfigurationSummary dns;
  dns.isPresent = true;
  dns.isEnabled = true;
  dns.ipv6Enabled = false;
  dns.resolutionMode = DNSResolutionMode::fakeIP;
  dns.primaryCount = 3;
  dns.fallbackCount = 1;
  dns.bootstrapCount = 2;
  dns.proxyHostnameCount = 1;
  dns.policyRuleCount = 3;
  dns.bypassFilterCount = 2;
  // Vector equality makes the order count: doh stands first because it is used first, although udp
  // has the lowest enumerator.
  dns.upstreamTransports = {T::doh, T::dot, T::udp, T::tcp, T::dhcp};
  dns.usesProfileAddressPool = true;
  dns.hasLocalListener = true;
  dns.hasFallbackFilter = true;
  dns.hasEDNSSubnet = false;
  EXPECT_EQ(s.dns, dns);
}

TEST(ProfileConfigurationInspector, CustomRulesComeFirstAndBringTheirResources) {
  auto geoip = CustomRule::parse("GEOIP,JP,Proxy", "r1");
  auto off = CustomRule::parse("GEOSITE,netflix,Proxy", "r2");
  ASSERT_TRUE(geoip.ok() && off.ok());
  // Switched off after parsing, this rule must leave no trace: the profile's MATCH takes id 1, and
  // no site list is required.
  off->isEnabled = false;
  const auto s = inspected(fixture("inspect_minimal.yaml"), {*geoip, *off});
  EXPECT_EQ(s.rules, (std::vector<RuleConfigurationSummary>{
                         {0, 1, "GEOIP", "JP", "Proxy", true},
                         {1, 2, "MATCH", std::nullopt, "DIRECT", false}}));
  EXPECT_EQ(s.ruleCount, 2);
  EXPECT_EQ(s.requiredRoutingResources, (std::vector<RoutingResourceKind>{RoutingResourceKind::countryMMDB}));
  // No DNS section: nothing present, nothing on.
  EXPECT_EQ(s.dns, DNSConfigurationSummary{});
  EXPECT_FALSE(s.profileIPv6Enabled);
  EXPECT_TRUE(s.proxies.empty());
}

// An entry the engine reads but cannot turn into an outbound is left out
// when the profile runs: it waits for the core's check, as one it cannot read.
TEST(ProfileConfigurationInspector, AnEntryTheConverterRefusesIsNotRecognised) {
  // The two entries differ only in name and plugin, so the plugin alone accounts for the different
  // status.
  const auto s = inspected(
      "proxies:\n"
      "  - {name: plain, type: ss, server: ss.test, port: 8388, cipher: aes-256-gcm, password: p}\n"
      "  - {name: obfs, type: ss, server: ss.test, port: 8388, cipher: aes-256-gcm, password: p, plugin: obfs}\n");
  ASSERT_EQ(s.proxies.size(), 2u);
  EXPECT_EQ(s.proxies[0].coreStatus, ProxyCoreStatus::recognized);
  EXPECT_EQ(s.proxies[1].coreStatus, ProxyCoreStatus::pendingCoreCheck);
}

TEST(ProfileConfigurationInspector, DnsDatabasesFollowTheDnsSection) {
  // Fallback answers are checked by country unless the filter turns it off;
  // a geosite policy needs the site list.
  const auto with_geoip = inspected(
      "dns: {enable: true, nameserver: [1.1.1.1], fallback: [8.8.8.8], fallback-filter: {}}\n");
  EXPECT_EQ(with_geoip.requiredRoutingResources,
            (std::vector<RoutingResourceKind>{RoutingResourceKind::countryMMDB}));
  // One text covers two cases: geoip: false removes the need for the country database, and an
  // unfamiliar mode word gives unknown instead of an error.
  const auto without = inspected(
      "dns: {fallback: [8.8.8.8], fallback-filter: {geoip: false}, enhanced-mode: turbo}\n");
  EXPECT_TRUE(without.requiredRoutingResources.empty());
  EXPECT_EQ(without.dns.resolutionMode, DNSResolutionMode::unknown);
  const auto policy = inspected("dns: {nameserver-policy: {'geosite:cn': 223.5.5.5}}\n");
  EXPECT_EQ(policy.requiredRoutingResources, (std::vector<RoutingResourceKind>{RoutingResourceKind::geoSite}));
}

TEST(ProfileConfigurationInspector, TextsThatAreNoProfileFail) {
  // In order: an unclosed sequence, a sequence at the top level, a key given twice, and an alias
  // without an anchor.
  for (const char* text : {"proxies: [", "- a\n- b\n", "a: 1\na: 2\n", "x: *missing\n"}) {
    SCOPED_TRACE(text);
    auto summary = ProfileConfigurationInspector::inspect(text, {});
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(summary.error().code, "invalidProfile");
  }
}

TEST(ProfileConfigurationInspector, ReadsWhatTheNodeCompilerWrites) {
  std::vector<VeskNode> nodes;
  // The part after # becomes the node name. The second name holds a colon and a space, which a
  // plain YAML scalar may not contain, so it survives the round trip only if the compiler quotes
  // it.
  for (const char* link : {"hy2://pw@hy.test:443#a \"b\"", "ss://YWVzLTI1Ni1nY206c2VjcmV0@ss.test:8388#c: d"}) {
    auto node = VeskNodeURIParser::parse(link);
    ASSERT_TRUE(node.ok()) << node.error().description;
    nodes.push_back(*node);
  }
  auto yaml = VeskNodeProfileCompiler::compile(nodes);
  ASSERT_TRUE(yaml.ok());
  const auto s = inspected(*yaml);
  EXPECT_EQ(s.proxies, (std::vector<ProxyConfigurationSummary>{
                           {0, "a \"b\"", "hysteria2", ProxyCoreStatus::recognized},
                           {1, "c: d", "ss", ProxyCoreStatus::recognized}}));
  ASSERT_EQ(s.proxyGroups.size(), 1u);
  EXPECT_EQ(s.proxyGroups[0].members, (std::vector<std::string>{"a \"b\"", "c: d", "DIRECT"}));
  EXPECT_TRUE(s.dns.isEnabled);
  EXPECT_TRUE(s.profileIPv6Enabled);
}

}  // namespace
}  // namespace kit
