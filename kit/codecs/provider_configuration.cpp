/*
 * Stores the tunnel settings as one tagged record and reads them back, whole or one part at a
 * time. Each partial reader opens the bytes for itself, and decode is built from those three
 * readers, so a record decodes only if all three succeed. requiresPersistence and
 * isPrimaryConfiguration rest on decode in turn, so a stricter reader also changes when a save is
 * called for.
 */
#include "kit/codecs/provider_configuration.h"

#include "kit/codecs/policy_fields.h"
#include "kit/core/tagged.h"

namespace kit {
namespace {

constexpr std::string_view kProviderConfigurationMagic = "CVPC";
// These numbers are part of the saved bytes: renumbering one makes the readers look under the
// wrong tag in records already stored.
enum ConfigurationTag : std::uint8_t {
  kConfigRoutingMode = 1,
  kConfigProxyVersion = 2,
  kConfigAllowLAN = 3,
  kConfigMixedPort = 4,
  kConfigSocksPort = 5,
  kConfigLoopback = 6,
  kConfigIPv6 = 7,
};

}  // namespace

Bytes TunnelProviderConfigurationCodec::encode(const TunnelProviderConfiguration& c) {
  TaggedWriter w(kProviderConfigurationMagic, 1);
  w.u8(kConfigRoutingMode, static_cast<std::uint8_t>(c.routingMode));
  // The signed version is stored as its unsigned 64-bit pattern and cast back on reading, so -1
  // travels as 18446744073709551615 and returns as -1.
  w.u64(kConfigProxyVersion, static_cast<std::uint64_t>(c.localProxySettings.formatVersion));
  w.boolean(kConfigAllowLAN, c.localProxySettings.allowLAN);
  w.u16(kConfigMixedPort, c.localProxySettings.mixedPort).u16(kConfigSocksPort, c.localProxySettings.socksPort);
  w.boolean(kConfigLoopback, c.localProxySettings.loopbackProxyEnabled).boolean(kConfigIPv6, c.ipv6Enabled);
  return w.take();
}

Result<RoutingMode> TunnelProviderConfigurationCodec::routingMode(ByteView bytes) {
  KIT_TRY(auto r, TaggedReader::open(bytes, kProviderConfigurationMagic, 1));
  return fields::read_routing_mode(r, kConfigRoutingMode);
}

Result<LocalProxySettings> TunnelProviderConfigurationCodec::localProxySettings(ByteView bytes) {
  KIT_TRY(auto r, TaggedReader::open(bytes, kProviderConfigurationMagic, 1));
  LocalProxySettings s;
  KIT_TRY(auto version, r.u64(kConfigProxyVersion));
  s.formatVersion = static_cast<std::int64_t>(version);
  KIT_TRY(s.allowLAN, r.boolean(kConfigAllowLAN));
  KIT_TRY(s.mixedPort, r.u16(kConfigMixedPort));
  KIT_TRY(s.socksPort, r.u16(kConfigSocksPort));
  KIT_TRY(s.loopbackProxyEnabled, r.boolean(kConfigLoopback));
  // Settings whose fields all read well can still be refused here, and decode then fails too.
  return s.validated();
}

Result<bool> TunnelProviderConfigurationCodec::ipv6Enabled(ByteView bytes) {
  KIT_TRY(auto r, TaggedReader::open(bytes, kProviderConfigurationMagic, 1));
  return r.boolean(kConfigIPv6);
}

Result<TunnelProviderConfiguration> TunnelProviderConfigurationCodec::decode(ByteView bytes) {
  TunnelProviderConfiguration c;
  KIT_TRY(c.routingMode, routingMode(bytes));
  KIT_TRY(c.localProxySettings, localProxySettings(bytes));
  KIT_TRY(c.ipv6Enabled, ipv6Enabled(bytes));
  return c;
}

Bytes TunnelProviderConfigurationCodec::setting(RoutingMode routingMode, const LocalProxySettings& localProxy,
                                               bool enableIPv6, const std::optional<Bytes>& existing) {
  (void)existing;
  return encode(TunnelProviderConfiguration{routingMode, localProxy, enableIPv6});
}

bool TunnelProviderConfigurationCodec::requiresPersistence(RoutingMode routingMode, const LocalProxySettings& localProxy,
                                                           bool enableIPv6, const std::optional<Bytes>& configuration,
                                                           bool isEnabled) {
  // Besides answering early, this guards the dereference below, which needs a configuration to be
  // present.
  if (!isEnabled || !configuration) return true;
  auto stored = decode(*configuration);
  // The ok test must come first, since an unreadable record has no value to compare. With IPv6
  // stored as off and enableIPv6 true, the comparison differs and the answer is true.
  return !stored.ok() || *stored != TunnelProviderConfiguration{routingMode, localProxy, enableIPv6};
}

bool TunnelProviderConfigurationCodec::isPrimaryConfiguration(const std::optional<Bytes>& configuration) {
  return configuration && decode(*configuration).ok();
}

}  // namespace kit
