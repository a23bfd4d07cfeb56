/*
 * Checks three byte formats: the launch snapshot, the reload payload and the provider
 * configuration. Values are encoded, decoded and compared whole, so a field lost on the way shows
 * up as an inequality. Damaged input is made by cutting good bytes short or by writing records by
 * hand with TaggedWriter, whose bare tag numbers must stay in step with the codecs. The
 * configuration tests also settle when stored settings have to be saved again.
 */
#include "kit/codecs/launch_snapshot.h"

#include <gtest/gtest.h>

#include "kit/codecs/provider_configuration.h"
#include "kit/codecs/reload_payload.h"
#include "kit/core/tagged.h"

namespace kit {
namespace {

// Fills each optional and each collection and moves the routing mode off its default, so that a
// field the codec skipped could not compare equal by chance. It must stay valid, since the refusal
// tests spoil copies of it.
ProviderLaunchSnapshot full_snapshot() {
  ProviderLaunchSnapshot s;
  s.profileText = "proxies: []\nrules:\n  - GEOIP,CN,DIRECT\n";
  s.routingMode = RoutingMode::global;
  s.bypassPolicy = BypassPolicy::empty().adding(*BypassRule::parse("10.0.0.0/8", "b1")).value();
  s.dnsPolicy = {DNSRuntimeResolutionMode::fakeIP, DNSRuntimeBoolean::off, DNSRuntimeBoolean::on};
  // The arrow is a multi-byte character, so the round trip also covers names beyond ASCII.
  s.savedSelections = {{"GLOBAL", "DIRECT"}, {"Proxy", "node → a"}};
  s.routingResources = {{RoutingResourceKind::countryMMDB, to_bytes("mmdb")}, {RoutingResourceKind::geoSite, to_bytes("gs")}};
  s.fakeIPCacheKey = Bytes(32, 0xA5);
  s.diagnosticLogLevel = DiagnosticLogLevel::verbose;
  return s;
}

TEST(LaunchSnapshot, RoundTripsThroughTheStartOptions) {
  // The second snapshot sets nothing but the profile text: its optionals must come back as nullopt
  // and its collections empty.
  for (auto snapshot : {full_snapshot(), [] {
         ProviderLaunchSnapshot minimal;
         minimal.profileText = "rules: []\n";
         return minimal;
       }()}) {
    ASSERT_TRUE(snapshot.validate().ok());
    auto options = ProviderLaunchSnapshotCodec::startOptions(snapshot);
    auto back = ProviderLaunchSnapshotCodec::decode(options);
    ASSERT_TRUE(back.ok()) << back.error().description;
    EXPECT_EQ(*back, snapshot);
    EXPECT_TRUE(back->validate().ok());
  }
  EXPECT_EQ(ProviderLaunchSnapshotCodec::decode(StartOptions{}).error().code, "missingLaunchSnapshot");
}

TEST(LaunchSnapshot, ValidationRefusesBadValues) {
  // Each case breaks one rule of validate. The sizes sit just past the limits: a name of 1025
  // bytes against 1024, a cache key of 65 against 64.
  struct Case {
    const char* what;
    std::function<void(ProviderLaunchSnapshot&)> spoil;
  } cases[] = {
      {"old version", [](auto& s) { s.version = 1; }},
      {"empty profile", [](auto& s) { s.profileText.clear(); }},
      {"binary profile", [](auto& s) { s.profileText = "\xff\xfe"; }},
      {"empty group", [](auto& s) { s.savedSelections[""] = "x"; }},
      {"empty member", [](auto& s) { s.savedSelections["g"] = ""; }},
      {"long name", [](auto& s) { s.savedSelections[std::string(1025, 'g')] = "x"; }},
      {"empty resource", [](auto& s) { s.routingResources[RoutingResourceKind::geoSite] = {}; }},
      {"oversized cache key", [](auto& s) { s.fakeIPCacheKey = Bytes(65, 1); }},
      {"empty cache key", [](auto& s) { s.fakeIPCacheKey = Bytes{}; }},
      {"bypass", [](auto& s) { s.bypassPolicy.rules.push_back({"x", BypassRule::Kind::domain, "not a domain"}); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that the refusal comes from this case's change and not from
    // an earlier one.
    auto s = full_snapshot();
    c.spoil(s);
    auto r = s.validate();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().code, "invalidLaunchSnapshot") << c.what;
  }
}

TEST(LaunchSnapshot, DecodingRefusesDamagedBytes) {
  auto good = ProviderLaunchSnapshotCodec::encodedPayload(full_snapshot());
  // The cuts leave nothing at all, the four magic bytes without a version, half a record, and a
  // record that lacks its last byte.
  for (std::size_t cut : {std::size_t{0}, std::size_t{4}, good.size() / 2, good.size() - 1})
    EXPECT_FALSE(ProviderLaunchSnapshotCodec::decode(ByteView(good).first(cut)).ok()) << cut;
  // The fields before the DNS settings are acceptable, an empty bypass policy included, so
  // decoding gets as far as tag 5. Its three bytes pass the length check, which leaves the refusal
  // to the value 4.
  auto bad_dns = TaggedWriter("CVLS", 1).u8(1, 2).text(2, "x").u8(3, 0).bytes(4, TaggedWriter("CVBP", 1).take())
                     .bytes(5, Bytes{4, 0, 0}).take();
  EXPECT_EQ(ProviderLaunchSnapshotCodec::decode(bad_dns).error().code, "malformed");
  auto bad_mode = TaggedWriter("CVLS", 1).u8(1, 2).text(2, "x").u8(3, 3).take();
  EXPECT_FALSE(ProviderLaunchSnapshotCodec::decode(bad_mode).ok());
}

TEST(ReloadPayload, RoundTripsAndRefusesDamage) {
  ReloadProfilePayload p{"rules: []\n", RoutingMode::direct,
                         BypassPolicy::empty().adding(*BypassRule::parse("example.com", "1")).value(),
                         {DNSRuntimeResolutionMode::redirHost, DNSRuntimeBoolean::on, DNSRuntimeBoolean::followProfile},
                         {{"Proxy", "a"}}};
  auto bytes = ReloadProfilePayloadCodec::encode(p);
  EXPECT_EQ(*ReloadProfilePayloadCodec::decode(bytes), p);
  // Two bytes short, the last field no longer holds what its length promises.
  EXPECT_FALSE(ReloadProfilePayloadCodec::decode(ByteView(bytes).first(bytes.size() - 2)).ok());
  // A launch snapshot carries the same kinds of policy fields, yet it must not pass for a reload
  // payload.
  EXPECT_FALSE(ReloadProfilePayloadCodec::decode(ProviderLaunchSnapshotCodec::encodedPayload(full_snapshot())).ok());
}

TEST(ProviderConfiguration, RoundTripsAndReadsEachSettingOnItsOwn) {
  TunnelProviderConfiguration c{RoutingMode::global, {1, true, 8080, 8081, true}, true};
  auto bytes = TunnelProviderConfigurationCodec::encode(c);
  EXPECT_EQ(*TunnelProviderConfigurationCodec::decode(bytes), c);
  // A configuration with only the routing mode still answers it.
  auto partial = TaggedWriter("CVPC", 1).u8(1, 2).take();
  // Raw mode 2 reads as direct, although the record has none of the other fields.
  EXPECT_EQ(*TunnelProviderConfigurationCodec::routingMode(partial), RoutingMode::direct);
  EXPECT_FALSE(TunnelProviderConfigurationCodec::localProxySettings(partial).ok());
  EXPECT_FALSE(TunnelProviderConfigurationCodec::ipv6Enabled(partial).ok());
  // Both ports are 7890. Encoding accepts the pair, and the refusal comes when the settings are
  // read back.
  TunnelProviderConfiguration bad_ports{RoutingMode::rule, {1, false, 7890, 7890, false}, false};
  EXPECT_EQ(TunnelProviderConfigurationCodec::localProxySettings(TunnelProviderConfigurationCodec::encode(bad_ports))
                .error().code,
            "invalidLocalProxySettings");
}

TEST(ProviderConfiguration, PersistenceIsNeededOnlyWhenSomethingDiffers) {
  LocalProxySettings proxy{1, false, 7890, 7891, true};
  auto stored = TunnelProviderConfigurationCodec::setting(RoutingMode::rule, proxy, false, std::nullopt);
  EXPECT_TRUE(TunnelProviderConfigurationCodec::isPrimaryConfiguration(stored));
  EXPECT_FALSE(TunnelProviderConfigurationCodec::isPrimaryConfiguration(std::nullopt));
  // The base case: with equal settings and an enabled configuration nothing needs saving. Each
  // check below departs from it in one argument.
  EXPECT_FALSE(TunnelProviderConfigurationCodec::requiresPersistence(RoutingMode::rule, proxy, false, stored, true));
  // A disabled configuration, a missing one, and each differing field.
  EXPECT_TRUE(TunnelProviderConfigurationCodec::requiresPersistence(RoutingMode::rule, proxy, false, stored, false));
  EXPECT_TRUE(TunnelProviderConfigurationCodec::requiresPersistence(RoutingMode::rule, proxy, false, std::nullopt, true));
  EXPECT_TRUE(TunnelProviderConfigurationCodec::requiresPersistence(RoutingMode::global, proxy, false, stored, true));
  EXPECT_TRUE(TunnelProviderConfigurationCodec::requiresPersistence(RoutingMode::rule, proxy, true, stored, true));
  // A copy with one port changed shows that the proxy settings are compared by their fields, not
  // just by their presence.
  auto other_port = proxy;
  other_port.socksPort = 7999;
  EXPECT_TRUE(TunnelProviderConfigurationCodec::requiresPersistence(RoutingMode::rule, other_port, false, stored, true));
  // Stored bytes that cannot be decoded count as different, so they get replaced and do not raise
  // an error.
  EXPECT_TRUE(
      TunnelProviderConfigurationCodec::requiresPersistence(RoutingMode::rule, proxy, false, to_bytes("junk"), true));
}

}  // namespace
}  // namespace kit
