#include "kit/codecs/provider_configuration.h"

#include "kit/codecs/policy_fields.h"
#include "kit/core/tagged.h"

namespace kit {
namespace {

constexpr std::string_view kMagic = "CVPC";
enum Tag : std::uint8_t {
  kRoutingMode = 1,
  kProxyVersion = 2,
  kAllowLAN = 3,
  kMixedPort = 4,
  kSocksPort = 5,
  kLoopback = 6,
  kIPv6 = 7,
};

}  // namespace

Bytes TunnelProviderConfigurationCodec::encode(const TunnelProviderConfiguration& c) {
  TaggedWriter w(kMagic, 1);
  w.u8(kRoutingMode, static_cast<std::uint8_t>(c.routingMode));
  w.u64(kProxyVersion, static_cast<std::uint64_t>(c.localProxySettings.formatVersion));
  w.boolean(kAllowLAN, c.localProxySettings.allowLAN);
  w.u16(kMixedPort, c.localProxySettings.mixedPort).u16(kSocksPort, c.localProxySettings.socksPort);
  w.boolean(kLoopback, c.localProxySettings.loopbackProxyEnabled).boolean(kIPv6, c.ipv6Enabled);
  return w.take();
}

Result<RoutingMode> TunnelProviderConfigurationCodec::routingMode(ByteView bytes) {
  KIT_TRY(auto r, TaggedReader::open(bytes, kMagic, 1));
  return fields::read_routing_mode(r, kRoutingMode);
}

Result<LocalProxySettings> TunnelProviderConfigurationCodec::localProxySettings(ByteView bytes) {
  KIT_TRY(auto r, TaggedReader::open(bytes, kMagic, 1));
  LocalProxySettings s;
  KIT_TRY(auto version, r.u64(kProxyVersion));
  s.formatVersion = static_cast<std::int64_t>(version);
  KIT_TRY(s.allowLAN, r.boolean(kAllowLAN));
  KIT_TRY(s.mixedPort, r.u16(kMixedPort));
  KIT_TRY(s.socksPort, r.u16(kSocksPort));
  KIT_TRY(s.loopbackProxyEnabled, r.boolean(kLoopback));
  return s.validated();
}

Result<bool> TunnelProviderConfigurationCodec::ipv6Enabled(ByteView bytes) {
  KIT_TRY(auto r, TaggedReader::open(bytes, kMagic, 1));
  return r.boolean(kIPv6);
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
  if (!isEnabled || !configuration) return true;
  auto stored = decode(*configuration);
  return !stored.ok() || *stored != TunnelProviderConfiguration{routingMode, localProxy, enableIPv6};
}

bool TunnelProviderConfigurationCodec::isPrimaryConfiguration(const std::optional<Bytes>& configuration) {
  return configuration && decode(*configuration).ok();
}

}  // namespace kit
