#pragma once

#include <map>
#include <optional>
#include <string>

#include "kit/core/bytes.h"
#include "kit/core/error.h"
#include "kit/values/bypass_policy.h"
#include "kit/values/dns_runtime_policy.h"
#include "kit/values/proxy_selection.h"
#include "kit/values/routing_mode.h"
#include "kit/values/routing_resource.h"

namespace kit {

// Everything a provider needs to start its engine, handed over in the
// start options.
struct ProviderLaunchSnapshot {
  static constexpr std::uint8_t kCurrentVersion = 2;
  static constexpr std::size_t kMaximumSelections = 4096;
  static constexpr std::size_t kMaximumNameBytes = 1024;
  static constexpr std::size_t kMaximumResourceBytes = 128u * 1024 * 1024;
  static constexpr std::size_t kMaximumCacheKeyBytes = 64;

  std::uint8_t version = kCurrentVersion;
  std::string profileText;
  RoutingMode routingMode = RoutingMode::rule;
  BypassPolicy bypassPolicy;
  DNSRuntimePolicy dnsPolicy;
  ProxySelections savedSelections;
  RoutingResourceSnapshot routingResources;
  // The key of the engine's fake-IP cache file: 32 raw bytes for the
  // engine; the engine's host checks the length.
  std::optional<Bytes> fakeIPCacheKey;
  std::optional<DiagnosticLogLevel> diagnosticLogLevel;

  // "invalidLaunchSnapshot" with the reason: another version, an empty,
  // oversized or non-UTF-8 profile, empty or oversized selection names, too
  // many selections, an empty or oversized resource, an empty cache key or
  // one above kMaximumCacheKeyBytes, or an invalid bypass policy.
  Result<void> validate() const;

  bool operator==(const ProviderLaunchSnapshot&) const = default;
};

using StartOptions = std::map<std::string, Bytes>;

// "CVLS", version 1 of the encoding, tagged fields.
struct ProviderLaunchSnapshotCodec {
  static constexpr std::string_view startOptionsKey = "com.corvane.launch-snapshot";

  static Bytes encodedPayload(const ProviderLaunchSnapshot& snapshot);
  static Result<ProviderLaunchSnapshot> decode(ByteView payload);
  // Reads the snapshot out of start options ("missingLaunchSnapshot" when
  // the key is absent).
  static Result<ProviderLaunchSnapshot> decode(const StartOptions& options);
  // The same for a start that may come without options (the same error).
  static Result<ProviderLaunchSnapshot> decodeStart(const std::optional<StartOptions>& options);
  static StartOptions startOptions(const ProviderLaunchSnapshot& snapshot) {
    return {{std::string(startOptionsKey), encodedPayload(snapshot)}};
  }
};

}  // namespace kit
