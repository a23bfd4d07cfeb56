/*
 * Pins down the parsing, canonical text and byte encodings of the small value types, mostly
 * through tables of inputs and expected results. Valid inputs are checked field by field, and
 * refused ones by their error code or an empty optional. Where a later line dereferences a result,
 * an ASSERT usually comes first, so that a failure ends the test instead of reading a missing
 * value.
 */
#include <gtest/gtest.h>

#include "kit/values/active_profile.h"
#include "kit/values/bypass_policy.h"
#include "kit/values/custom_rule.h"
#include "kit/values/dns_runtime_policy.h"
#include "kit/values/routing_mode.h"
#include "kit/values/source_app_identity.h"

namespace kit {
namespace {

// Covers the branches of make in one table. The expected key is the identifier when there is one,
// else the bundle path, else the executable path, and groupingKeyOf must agree with it.
TEST(SourceAppIdentity, KindsNamesAndOneKeyPerApplication) {
  using K = SourceAppIdentity::Kind;
  struct Case {
    std::string_view identifier;
    std::string_view path;
    K kind;
    std::string_view name;
    std::string_view key;
    // Expected only when the path lies inside an app bundle; an application known by its
    // identifier alone has none.
    std::optional<std::string> bundlePath;
  };
  const std::vector<Case> cases = {
      {"", "/usr/bin/curl", K::executable, "curl", "/usr/bin/curl", std::nullopt},
      {"org.example.tool", "/usr/local/bin/tool", K::executable, "tool", "org.example.tool", std::nullopt},
      {"", "/Applications/Editor.app/Contents/MacOS/Editor", K::application, "Editor",
       "/Applications/Editor.app", "/Applications/Editor.app"},
      // A helper inside the bundle belongs to the app around it.
      {"", "/Applications/Chat.app/Contents/Frameworks/Chat Helper.app/Contents/MacOS/Chat Helper", K::application,
       "Chat", "/Applications/Chat.app", "/Applications/Chat.app"},
      {"com.example.Editor", "", K::application, "Editor", "com.example.Editor", std::nullopt},
      {"com.apple.WebKit.Networking", "/System/Library/Frameworks/WebKit.framework/com.apple.WebKit.Networking",
       K::web, "Safari", "com.apple.WebKit.Networking", std::nullopt},
      {"com.apple.nsurlsessiond", "/usr/libexec/nsurlsessiond", K::systemDownloads, "nsurlsessiond",
       "com.apple.nsurlsessiond", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since all rows share the same expectations.
    SCOPED_TRACE(std::string(c.identifier) + " " + std::string(c.path));
    auto identity = SourceAppIdentity::make(c.identifier, c.path);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->kind, c.kind);
    EXPECT_EQ(identity->fallbackName, c.name);
    EXPECT_EQ(identity->groupingKey, c.key);
    EXPECT_EQ(identity->bundlePath, c.bundlePath);
    EXPECT_EQ(SourceAppIdentity::groupingKeyOf(c.identifier, c.path), c.key);
  }
  // With both texts empty there is nothing to identify, so make gives none and the key falls back
  // to a fixed word.
  EXPECT_FALSE(SourceAppIdentity::make("", ""));
  EXPECT_EQ(SourceAppIdentity::groupingKeyOf("", ""), "unknown");
}

TEST(BypassRule, ParsesNetworksAndDomainsCanonically) {
  struct Case {
    std::string_view text;
    BypassRule::Kind kind;
    std::string_view destination;
  } cases[] = {
      {"10.1.2.3/8", BypassRule::Kind::ipv4Network, "10.0.0.0/8"},
      {" 192.168.1.7 ", BypassRule::Kind::ipv4Network, "192.168.1.7/32"},
      {"FD00::1/8", BypassRule::Kind::ipv6Network, "fd00::/8"},
      {"::1", BypassRule::Kind::ipv6Network, "::1/128"},
      {"*.Example.COM.", BypassRule::Kind::domain, "example.com"},
  };
  for (const auto& c : cases) {
    auto rule = BypassRule::parse(c.text, "id");
    ASSERT_TRUE(rule.ok()) << c.text;
    EXPECT_EQ(rule->kind, c.kind) << c.text;
    EXPECT_EQ(rule->destination, c.destination) << c.text;
  }
  // Each text breaks one rule, such as a prefix beyond 32 or 128 bits, a missing or non-numeric
  // prefix, an empty label, or a prefix on a domain.
  for (std::string_view bad : {"", "10.0.0.0/33", "10.0.0.0/", "::/129", "exa mple.com", "-a.com", "a..b",
                               "example.com/8", "1.2.3.4/x"}) {
    auto rule = BypassRule::parse(bad, "id");
    ASSERT_FALSE(rule.ok()) << bad;
    EXPECT_EQ(rule.error().code, "invalidBypassRule");
  }
}

TEST(BypassPolicy, AddsRemovesAndRefusesDuplicates) {
  auto a = *BypassRule::parse("10.0.0.0/8", "a");
  auto b = *BypassRule::parse("example.com", "b");
  auto policy = BypassPolicy::empty().adding(a);
  ASSERT_TRUE(policy.ok());
  policy = policy->adding(b);
  ASSERT_TRUE(policy.ok());
  EXPECT_EQ(policy->adding(*BypassRule::parse("10.9.9.9/8", "c")).error().code, "duplicateBypassRule");
  EXPECT_EQ(policy->removing("a").rules, std::vector<BypassRule>{b});
  EXPECT_EQ(*policy->validated(), *policy);
  // Filling the struct directly goes around parse, so validated() has to find the bad domain
  // itself.
  BypassPolicy forged{{BypassRule{"x", BypassRule::Kind::domain, "bad domain"}}};
  EXPECT_FALSE(forged.validated().ok());
}

TEST(DNSRuntimePolicy, BytesAndEngineValues) {
  EXPECT_TRUE(DNSRuntimePolicy::inherited().is_inherited());
  DNSRuntimePolicy p{DNSRuntimeResolutionMode::fakeIP, DNSRuntimeBoolean::off, DNSRuntimeBoolean::on};
  EXPECT_EQ(p.bytes(), (std::array<std::uint8_t, 3>{2, 1, 2}));
  // Each engine value is the stored byte less one: 2, 1, 2 becomes 1, 0, 1, and a byte of 0
  // becomes -1.
  EXPECT_EQ(p.engine_values(), (std::array<std::int32_t, 3>{1, 0, 1}));
  EXPECT_EQ(DNSRuntimePolicy::inherited().engine_values(), (std::array<std::int32_t, 3>{-1, -1, -1}));
  EXPECT_EQ(DNSRuntimePolicy::from_bytes(2, 1, 2), p);
  // The mode byte may be at most 3 and the two boolean bytes at most 2, so this line and the next
  // each go one past a limit.
  EXPECT_EQ(DNSRuntimePolicy::from_bytes(4, 0, 0), std::nullopt);
  EXPECT_EQ(DNSRuntimePolicy::from_bytes(0, 3, 0), std::nullopt);
}

TEST(CustomRule, ParsesAndWritesRuleLines) {
  // Mixes a lower-case keyword with spaces around the value; the written line must come out in
  // upper case and without the spaces.
  auto rule = CustomRule::parse("domain-suffix, example.com ,Proxy,no-resolve", "r1");
  ASSERT_TRUE(rule.ok());
  EXPECT_EQ(rule->kind, CustomRuleKind::domainSuffix);
  EXPECT_EQ(rule->target, CustomRuleTarget::named("Proxy"));
  EXPECT_EQ(rule->toSkarnString(), "DOMAIN-SUFFIX,example.com,Proxy,no-resolve");
  EXPECT_EQ(CustomRule::parse("VESK-APP,/usr/bin/curl,DIRECT", "r2")->toSkarnString(), "VESK-APP,/usr/bin/curl,DIRECT");
  // In order, these fail on the part count, the keyword, the empty value, the port range and the
  // unknown option.
  for (std::string_view bad : {"DOMAIN,example.com", "NOPE,a,DIRECT", "DOMAIN,,DIRECT", "DST-PORT,70000,DIRECT",
                               "DOMAIN,a,DIRECT,extra"})
    EXPECT_EQ(CustomRule::parse(bad, "x").error().code, "invalidCustomRule") << bad;
}

TEST(Values, RoutingModesAndUsage) {
  EXPECT_EQ(routing_mode_from_raw(1), RoutingMode::global);
  EXPECT_EQ(routing_mode_from_raw(3), std::nullopt);
  EXPECT_EQ(routing_mode_from_name("direct"), RoutingMode::direct);
  // Used traffic is 10 + 30 = 40 of 100, which gives the fraction 0.4 and leaves 60.
  SubscriptionUsage usage{10, 30, 100, std::nullopt, {}};
  EXPECT_DOUBLE_EQ(*usage.usedFraction(), 0.4);
  EXPECT_EQ(usage.remainingBytes(), 60u);
  // Here 130 of 100 is used: the fraction is capped at 1.0 and the unsigned remainder must stop at
  // 0 rather than wrap around.
  SubscriptionUsage over{100, 30, 100, std::nullopt, {}};
  EXPECT_DOUBLE_EQ(*over.usedFraction(), 1.0);
  EXPECT_EQ(over.remainingBytes(), 0u);
  auto id = make_uuid();
  // The usual UUID text has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(id, make_uuid());
}

}  // namespace
}  // namespace kit
