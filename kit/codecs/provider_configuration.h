#pragma once

#include <optional>

#include "kit/core/bytes.h"
#include "kit/core/error.h"
#include "kit/values/local_proxy_settings.h"
#include "kit/values/routing_mode.h"

namespace kit {

// The settings the application saves with a provider's configuration and
// the provider reads back at start and reload.
struct TunnelProviderConfiguration {
  RoutingMode routingMode = RoutingMode::rule;
  LocalProxySettings localProxySettings;
  bool ipv6Enabled = false;

  bool operator==(const TunnelProviderConfiguration&) const = default;
};

// "CVPC", version 1, tagged fields. Each reader fails on its own, so one
// missing or damaged setting does not hide the others.
struct TunnelProviderConfigurationCodec {
  static Bytes encode(const TunnelProviderConfiguration& configuration);
  static Result<TunnelProviderConfiguration> decode(ByteView bytes);
  static Result<RoutingMode> routingMode(ByteView bytes);
  static Result<LocalProxySettings> localProxySettings(ByteView bytes);
  static Result<bool> ipv6Enabled(ByteView bytes);

  // The configuration bytes carrying these settings. Every field of the
  // format is one of them, so nothing of `existing` needs keeping.
  static Bytes setting(RoutingMode routingMode, const LocalProxySettings& localProxy, bool enableIPv6,
                       const std::optional<Bytes>& existing);
  // Whether a save is needed to make `configuration` carry these settings:
  // a disabled configuration, a missing or unreadable one, or one that
  // differs in any field.
  static bool requiresPersistence(RoutingMode routingMode, const LocalProxySettings& localProxy, bool enableIPv6,
                                  const std::optional<Bytes>& configuration, bool isEnabled);
  // Whether the bytes are a complete configuration of this format.
  static bool isPrimaryConfiguration(const std::optional<Bytes>& configuration);
};

}  // namespace kit
